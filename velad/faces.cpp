// Where the faces join the core: the one file that names them all. The faces
// that have a section of their own in the configuration file, one line each,
// in start order: {"section", parse_function, make_function}; before them,
// those always built.
#include <vector>

#include "core/face.h"
#include "http/http_face.h"
#include "mqtt/mqtt_config.h"
#include "mqtt/mqtt_face.h"
#include "protocol/protocol_face.h"

namespace velad {

std::span<const FaceKind> face_kinds() {
    static const std::vector<FaceKind> kinds = {
        {"mqtt", parse_mqtt_section, make_mqtt_face},
        {"http", parse_http_section, make_http_face},
    };
    return kinds;
}

std::span<const FaceMaker> always_built_faces() {
    static const std::vector<FaceMaker> makers = {make_protocol_face};
    return makers;
}

}  // namespace velad
