#pragma once
// The desktop window process.
#include <string>
#include <vector>

namespace qov {

struct QoGtkDualmono5WasapiEndpointRow {
  std::string id;
  std::string display_name;
  bool is_default = false;
};

struct QoGtkDualmono6DestinationRow {
  std::string label;
  bool is_pair = false;
  std::size_t index = 0;
};

extern std::vector<QoGtkDualmono5WasapiEndpointRow> g_dualmono7_wasapi_endpoint_rows;
extern std::vector<QoGtkDualmono6DestinationRow> g_dualmono7_destination_rows;

// Runs the window until its main loop ends; joins the scan and session
// threads before it returns. The result is the exit status.
int gtk_main_entry(int argc, char** argv);

}  // namespace qov
