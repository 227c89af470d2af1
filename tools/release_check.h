// The check of a published release before it goes out, as the updater will see it: the list's
// signature file (the list's name plus ".sig") against a public key, the list's size and hash,
// and every listed file (in the list's folder, where the web server serves them) by size and
// SHA-256.
#ifndef FERNWHEEL_TOOLS_RELEASE_CHECK_H
#define FERNWHEEL_TOOLS_RELEASE_CHECK_H

// Prints every mismatch to standard error and a summary line to standard output (or an error
// line): 1 when everything matches, else 0.
int vnt_verify_release(const char *public_key_path, const char *list_path);

#endif
