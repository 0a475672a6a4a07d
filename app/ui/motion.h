#pragma once

namespace zhixiu::ui {

// Whether animations should be skipped: the platform's setting where Qt exposes one, or
// ZHIXIU_REDUCED_MOTION=1.
bool reducedMotion();

} // namespace zhixiu::ui
