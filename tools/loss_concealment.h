// Packet-loss concealment of 8 kHz audio through libspandsp: the frames
// received are its history, and a lost frame is made from the last pitch
// period heard, fading out over a long loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The spandsp headers take the fixed-width types as given.
#include <spandsp/telephony.h>
#include <spandsp/plc.h>

namespace qeltool {

class LossConcealment {
public:
    LossConcealment();
    ~LossConcealment();
    LossConcealment(const LossConcealment &) = delete;
    LossConcealment &operator=(const LossConcealment &) = delete;

    // A frame received; its first samples after a loss are cross-faded in place.
    void received(int16_t *samples, size_t count);
    // Fills count samples in place of a lost frame.
    void fillIn(int16_t *samples, size_t count);

private:
    void remember(const int16_t *samples, size_t count);

    plc_state_t *state_;
    std::vector<int16_t> recent_;  // the concealer's history, oldest first
    bool filling_ = false;
};

}  // namespace qeltool
