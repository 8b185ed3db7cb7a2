#pragma once
// Readers of the binary property lists a receiver sends back: the answers to
// SETUP phase 1, SETUP phase 2 and GET /info. Every reader takes any bytes:
// a body that does not decode, a root of the wrong kind, a missing key or a
// value of the wrong kind is a false result with a reason, never a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "session/stream_config.hpp"  // Setup2Result

namespace qov::airplay_bplist {

// The receiver identity read from a GET /info answer. device_id is empty or
// six upper-case hex pairs joined by ":" (17 characters).
struct GetInfoIdentity {
  std::string device_id;
  std::string model;
  std::string features;
  std::string source_version;
};

// The eventPort (1..65535) of a SETUP phase 1 answer. The reason is left
// untouched on success.
bool parse_setup1_event_port(const std::vector<uint8_t>& body, uint16_t& event_port, std::string& error);

// dataPort and controlPort (each 1..65535) are required; timingPort,
// streamID and streamConnectionID are taken when readable. Read from the
// first dictionary of "streams" when there is one, else from the root. A
// failed parse writes nothing to the result.
bool parse_setup2_stream(const std::vector<uint8_t>& body, Setup2Result& result, std::string& error);

// deviceID (or deviceid) normalised to "AA:BB:CC:DD:EE:FF", plus model (am),
// features (ft) and source version (srcvers, vs). True only when a device id
// was formed; model, features and source version may be filled either way.
bool parse_get_info_identity(const std::vector<uint8_t>& body, GetInfoIdentity& identity, std::string& error);

}  // namespace qov::airplay_bplist
