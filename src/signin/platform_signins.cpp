#include "signin/platform_signins.hpp"

namespace qv::signin {

namespace {

// No platform's routines are built yet: every one answers as the base does.
class PlatformRoutines final : public accounts::PlatformSignins {};

}  // namespace

std::shared_ptr<accounts::PlatformSignins> make_platform_signins() { return std::make_shared<PlatformRoutines>(); }

}  // namespace qv::signin
