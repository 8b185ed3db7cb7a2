/*
 * Joins the eleven flags into one line of name=1 or name=0 pairs in declaration order, separated
 * by single spaces, e.g. "discovery_ok=1 endpoint_ok=0 ..." for a session that found its receiver
 * but no endpoint yet; the result holds no newline.
 */
#include "session/session_health.hpp"

namespace qov {

namespace {
const char* bit(bool value) { return value ? "1" : "0"; }
}  // namespace

std::string SessionHealth::summary() const {
  std::string out = "discovery_ok=";
  out += bit(discovery_ok);
  out += " endpoint_ok=";
  out += bit(endpoint_ok);
  out += " setup_record_ok=";
  out += bit(setup_record_ok);
  out += " crypto_material_ok=";
  out += bit(crypto_material_ok);
  out += " rtp_worker_started=";
  out += bit(rtp_worker_started);
  out += " first_rtp_packet_sent=";
  out += bit(first_rtp_packet_sent);
  out += " pt84_sent=";
  out += bit(pt84_sent);
  out += " pt85_rtx_fulfilled=";
  out += bit(pt85_rtx_fulfilled);
  out += " feedback_ok=";
  out += bit(feedback_ok);
  out += " buffer_progress_ok=";
  out += bit(buffer_progress_ok);
  out += " strict_homepod_audio_ok=";
  out += bit(strict_homepod_audio_ok);
  return out;
}

}  // namespace qov
