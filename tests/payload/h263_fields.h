// What the tests of both H.263 layouts check field by field: a mode carries
// a field always, with F (modes B and C) or with P (PB frames), and
// unpacking a mode leaves the fields it does not carry as they were.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "payload_fixture.h"

namespace payload_test {

enum class Carried { Always, WithF, WithP };

template <typename Record>
struct FieldSpec {
    const char *name;
    uint32_t Record::*member;
    uint32_t width;
    Carried carried;
};

inline bool carries(Carried carried, uint32_t f, uint32_t p) {
    return carried == Carried::Always || (carried == Carried::WithF && f == 1) || (carried == Carried::WithP && p == 1);
}

// After unpacking a header of mode (f, p) over `before`: carried fields are
// the sent ones cut to their widths, the others as they were.
template <typename Record, size_t Count>
void expectUnpacked(const FieldSpec<Record> (&fields)[Count], const Record &actual, const Record &sent,
                    const Record &before) {
    for (const FieldSpec<Record> &field : fields) {
        const uint32_t expected = carries(field.carried, mask(sent.f, 1), mask(sent.p, 1))
                                      ? mask(sent.*field.member, field.width)
                                      : before.*field.member;
        EXPECT_EQ(actual.*field.member, expected) << field.name;
    }
}

// A record whose every field holds 0xA5A5A5A5, to show what unpacking left.
template <typename Record>
Record sentinel() {
    Record header;
    std::memset(&header, 0xA5, sizeof header);
    return header;
}

}  // namespace payload_test
