#include "loss_concealment.h"

#include <algorithm>
#include <climits>

namespace qeltool {

namespace {
int clampToInt(size_t count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }
}  // namespace

LossConcealment::LossConcealment() : state_(plc_init(nullptr)), recent_(PLC_HISTORY_LEN, 0) {}

LossConcealment::~LossConcealment() { plc_free(state_); }

void LossConcealment::received(int16_t *samples, size_t count) {
    plc_rx(state_, samples, clampToInt(count));
    remember(samples, count);
    filling_ = false;
}

void LossConcealment::fillIn(int16_t *samples, size_t count) {
    if (!filling_) {
        // At the start of a loss libspandsp rotates its history ring with a
        // memcpy whose source and destination overlap. Starting it afresh
        // from the same history, given whole, leaves nothing to rotate and
        // conceals alike.
        plc_init(state_);
        plc_rx(state_, recent_.data(), PLC_HISTORY_LEN);
        filling_ = true;
    }
    plc_fillin(state_, samples, clampToInt(count));
    remember(samples, count);
}

void LossConcealment::remember(const int16_t *samples, size_t count) {
    const size_t kept = std::min(count, recent_.size());
    std::move(recent_.begin() + static_cast<std::ptrdiff_t>(kept), recent_.end(), recent_.begin());
    std::copy(samples + count - kept, samples + count, recent_.end() - static_cast<std::ptrdiff_t>(kept));
}

}  // namespace qeltool
