// The faces that have a section of their own in the configuration file,
// one line each, in start order: {"section", parse_function, make_function}.
#include <vector>

#include "face.h"
#include "http_face.h"
#include "mqtt_config.h"
#include "mqtt_face.h"

namespace velad {

std::span<const FaceKind> face_kinds() {
    static const std::vector<FaceKind> kinds = {
        {"mqtt", parse_mqtt_section, make_mqtt_face},
        {"http", parse_http_section, make_http_face},
    };
    return kinds;
}

}  // namespace velad
