# bash completion for orvane                               -*- shell-script -*-
#
# Installed as share/bash-completion/completions/orvane, where bash-completion
# finds it the first time orvane is completed; it also works when sourced on
# its own. Every option takes a value, with one dash or two, as the next word
# or after "=". Option reading stops at "--", at a lone "-" and at the first
# word that is not an option, so nothing is offered past that point: the tool
# would ignore it.

_orvane_options=(-batch -input -output-fp -output-valid -rate-limit -resolvers -timeout -workers)

# Succeeds when $1 (an option name without dashes) is one of orvane's.
_orvane_is_option()
{
    local o
    for o in "${_orvane_options[@]}"; do
        [[ -$1 == "$o" ]] && return 0
    done
    return 1
}

# Fills COMPREPLY with the files and directories that begin with $1, each
# with $2 in front.
_orvane_files()
{
    local value=$1 prefix=$2
    # bash-completion's _filedir handles quoting, "~" and directories
    # better, but it cannot put a prefix in front.
    if [[ -z $prefix ]] && declare -F _filedir >/dev/null; then
        # shellcheck disable=SC2034 # _filedir reads its caller's $cur
        local cur=$value
        _filedir
        return
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$value")
    COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
}

_orvane()
{
    local cword=$COMP_CWORD word=${COMP_WORDS[COMP_CWORD]}
    local -a before=()
    local i w joined=0
    COMPREPLY=()

    # Most setups list "=" in COMP_WORDBREAKS, which splits "-input=a.txt"
    # into "-input" "=" "a.txt"; join such words back so that each entry of
    # `before` is one argument as the tool will see it.
    for (( i = 1; i < cword; i++ )); do
        w=${COMP_WORDS[i]}
        if (( joined )); then
            before[-1]+=$w
            joined=0
        elif [[ $w == = && ${#before[@]} -gt 0 && ${before[-1]} == -?* && ${before[-1]} != *=* ]]; then
            before[-1]+="="
            joined=1
        else
            before+=("$w")
        fi
    done

    # The word at the cursor, joined the same way. `text` is what readline
    # replaces: after a split at "=", only the part after it.
    local arg=$word text=$word
    if [[ $word == = && ${#before[@]} -gt 0 && ${before[-1]} == -?* && ${before[-1]} != *=* ]]; then
        arg=${before[-1]}=
        text=
        unset 'before[-1]'
    elif (( joined )); then
        arg=${before[-1]}$word
        unset 'before[-1]'
    fi

    # Read the arguments before the cursor as the tool does, to learn whether
    # the cursor stands at an option's value.
    local n=${#before[@]} name="" value=$text prefix=""
    for (( i = 0; i < n; i++ )); do
        w=${before[i]}
        [[ $w == -?* && $w != -- ]] || return 0
        [[ $w == *=* ]] && continue
        w=${w#-}
        w=${w#-}
        _orvane_is_option "$w" || continue
        if (( i + 1 == n )); then
            name=$w
        else
            (( i++ ))
        fi
    done

    if [[ -z $name ]]; then
        if [[ $arg == -?*=* ]]; then
            # "-option=value" at the cursor.
            name=${arg%%=*}
            name=${name#-}
            name=${name#-}
            value=${arg#*=}
            # With "=" not among the word breaks, readline replaces the
            # whole word, option included.
            [[ $text == *=* ]] && prefix=${arg%%=*}=
        elif [[ -z $arg || $arg == -* ]]; then
            if [[ $arg == --* ]]; then
                mapfile -t COMPREPLY < <(compgen -P - -W "${_orvane_options[*]}" -- "${arg#-}")
            else
                mapfile -t COMPREPLY < <(compgen -W "${_orvane_options[*]}" -- "$arg")
            fi
            return 0
        else
            return 0
        fi
    fi

    case $name in
        input | output-fp | output-valid) _orvane_files "$value" "$prefix" ;;
        *) ;; # numbers and resolver addresses: nothing worth guessing
    esac
    return 0
}

complete -F _orvane orvane
