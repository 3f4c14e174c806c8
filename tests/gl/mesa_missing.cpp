// Stands in for the Mesa renderer where Mesa's off-screen library is not
// installed, so that the comparison skips with the reason.
#include "gl/scene.h"

namespace oc {

bool reference_render(const Scene&, std::vector<unsigned char>&, std::string* why) {
  *why = "Mesa's off-screen renderer (libosmesa6-dev) was not found when this was built";
  return false;
}

}  // namespace oc
