#pragma once
// The health of one stream as a run of " key=value" pairs, for the session's
// final reports and the Stop button's audible-render mark: the stream with
// the process-wide retransmit cache, or the shorter per-leg form of an
// in-process stereo pair whose keys carry the leg's name. Formatters over
// copies; they take no lock.
#include <string>

#include "pipeline/stream_health_snapshot.hpp"
#include "rtp/rtx_cache.hpp"

namespace qov {

std::string patch5_stream_health_fragment(const QoStreamHealthSnapshot& s, const QoRtxHealthSnapshot& x);
// `leg` is "left" or "right".
std::string patch5_pair_leg_health_fragment(const std::string& leg, const QoStreamHealthSnapshot& s);

}  // namespace qov
