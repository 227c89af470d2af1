// The operator's side of signed releases: P-256 keys read from PEM files and the release
// signature made over a published list. Messages go to standard error, prefixed with the
// program's name.
#ifndef FERNWHEEL_TOOLS_RELEASE_SIGNING_H
#define FERNWHEEL_TOOLS_RELEASE_SIGNING_H

#include <cstdint>
#include <string>

#include "manifest/release_signature.h"

// Reads a P-256 private key from a PEM file: the library's key object, or null after a message
// (unreadable, encrypted, or not P-256). Release it with vnt_free_signing_key.
void *vnt_read_signing_key(const char *path);
void vnt_free_signing_key(void *key);

// Reads a P-256 public key from a PEM file into its uncompressed point: 1, or 0 after a message.
int vnt_read_public_key(const char *path, uint8_t point[LUMO_P256_PUBLIC_KEY_SIZE]);

// Fills signature for the list's bytes, release and expires, and signs it with key: the whole
// text of the signature file, or an empty text after a message.
std::string vnt_sign_release(void *key, const std::string &list, int64_t release, int64_t expires);

#endif
