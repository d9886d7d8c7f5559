#pragma once
// DNS wire codec: query encoding and reply parsing, bytes in and out, no I/O.
namespace orvane {}
