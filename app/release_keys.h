// The public keys whose signatures the updater accepts for a release: uncompressed P-256 points
// (65 bytes each) one after another, generated at configure time from FERNWHEEL_RELEASE_KEYS
// (see tools/release_keys.cmake). With no key the updater checks no signature and asks for none.
#ifndef FERNWHEEL_APP_RELEASE_KEYS_H
#define FERNWHEEL_APP_RELEASE_KEYS_H

#include <cstdint>

extern const int32_t vnt_release_key_count;
extern const uint8_t vnt_release_keys[];

#endif
