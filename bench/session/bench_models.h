// The models the session benches run: "model.crypt[:type]" arguments, or by default the two
// development models ("vocals16cm17.crypt", karaoke, type 1; "4stems128cm17.crypt", four stems,
// type 0) from $SONARVELLE_SDK_ROOT/models or the build's own development models.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace benchmodels {

struct Model {
  std::string path;
  unsigned type;
};

inline std::string modelsFolder() {
  const char* root = std::getenv("SONARVELLE_SDK_ROOT");
  return std::string(root && root[0] ? root : SV_DEV_SDK_ROOT_DIR) + "/models/";
}

// "path[:type]", the type 0 when it is left out.
inline Model parseModel(std::string arg) {
  unsigned type = 0;
  const auto colon = arg.rfind(':');
  if (colon != std::string::npos) {
    type = static_cast<unsigned>(std::strtoul(arg.c_str() + colon + 1, nullptr, 10));
    arg.resize(colon);
  }
  return {arg, type};
}

inline std::vector<Model> developmentModels() {
  return {{modelsFolder() + "vocals16cm17.crypt", 1}, {modelsFolder() + "4stems128cm17.crypt", 0}};
}

}  // namespace benchmodels
