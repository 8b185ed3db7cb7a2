#pragma once
// The one thread of a worker that touches files while its session runs: it
// polls the control file for the volume and writes the meter, transport
// health, tone status and rtp_egress sync files at fixed periods, so no
// audio, RTP or RTSP thread ever opens a file. It changes nothing of the
// session's course but the volume the control file carries.
#include <atomic>
#include <string>

namespace qov {

// The thread body. The references stay valid until the thread is joined; the
// strings are copied at start and the start volume read once. Returns at
// most one pass (10 ms plus its work) after stop is set, after a last write
// of every file.
void run_worker_file_ipc(const std::string& role, const std::string& control_path, const std::string& meter_path,
                         const std::string& health_path, const std::string& tone_path, const std::string& sync_path,
                         const std::atomic<bool>& stop, const double& start_volume_db);

}  // namespace qov
