#pragma once
// The body of SETUP phase 1: a binary property list of exactly nine objects
// (top dictionary, four keys, four values) written byte by byte, so that its
// layout is fixed and checkable rather than whatever a library chooses.
#include <cstdint>
#include <string>
#include <vector>

namespace qov::airplay_bplist {

// One ASCII string object: marker 0x50 + n for n < 15, else 0x5F and an
// integer object holding n (0x10 + 1 byte below 256, else 0x11 + 2 bytes
// big-endian), then the bytes as they are.
std::vector<uint8_t> encode_bplist_ascii(const std::string& text);

// Writes the SETUP phase 1 body with the keys deviceID, sessionUUID,
// timingPort and timingProtocol (an empty protocol is written as "NTP").
// The offset table has one-byte entries, so every object must begin before
// byte 256; texts that would push an object further are refused (false,
// body left empty, reason set) instead of being written with wrapped offsets.
bool build_setup1_brenk_shape_bplist(const std::string& device_id, const std::string& session_uuid,
                                     uint16_t timing_port, const std::string& timing_protocol,
                                     std::vector<uint8_t>& body, std::string& reason);

// The public builder: exactly what the writer gives for the same arguments.
bool build_setup1_request(const std::string& device_id, const std::string& session_uuid, uint16_t timing_port,
                          const std::string& timing_protocol, std::vector<uint8_t>& body, std::string& reason);

// One line of key=value pairs describing a SETUP phase 1 body: header,
// trailer fields, offset table and whether the timing port is big-endian.
// Takes any bytes; a short or foreign body is described, never rejected.
std::string setup1_byte_contract_report(const std::vector<uint8_t>& body, uint16_t expected_timing_port);

}  // namespace qov::airplay_bplist
