#pragma once
// The one software-gain grid of the program: dBFS from -110.0 to 0.0 in
// 0.1 dB steps, turned into a linear factor by 10^(dB/20). Every gain path
// (window sliders, Play, the worker's command line and control file, the
// pair launch) goes through these two functions, so a gain never leaves the
// grid and never exceeds 1.0.
namespace qov {

inline constexpr double kVolumeDbMin = -110.0;
inline constexpr double kVolumeDbMax = 0.0;
inline constexpr double kVolumeDbStep = 0.1;
inline constexpr int kVolumeDbStepCount = 1100;
inline constexpr double kVolumeDbSafeDefault = -33.0;
// 10^(-110/20): the smallest gain any path stores.
inline constexpr double kVolumeGainFloor = 3.162277660168379e-6;

// The grid point nearest to dB (halves away from zero, counted from -110),
// clamped to [-110, 0]. A value that is not a number lands on the floor, so
// a NaN can never become a gain.
double qozygtk_volume_db_snap(double db);
// 10^(snap(dB)/20) as a float.
float qozygtk_volume_gain_from_db(double db);

}  // namespace qov
