#include "state/app_state.hpp"

namespace rh {

AppState appState;

}  // namespace rh
