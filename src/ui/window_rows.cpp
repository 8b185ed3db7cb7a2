/*
 * Defines the capture-endpoint and destination row lists, each tagged with its own startup-order
 * key.
 */
#include "ui/window_rows.hpp"

#include "core/startup_order.hpp"

namespace qov {

QOV_STARTUP_OBJECT(kStartupRowWasapiEndpointRows) std::vector<QoGtkDualmono5WasapiEndpointRow> g_dualmono7_wasapi_endpoint_rows;
QOV_STARTUP_OBJECT(kStartupRowDestinationRows) std::vector<QoGtkDualmono6DestinationRow> g_dualmono7_destination_rows;

}  // namespace qov
