// The deployment block: the update server's host name, the root path on that server and the name
// of the update list below it, built into the program in scrambled form.
//
// The block is generated at build time by fernwheel-make-deployment-block from the CMake settings
// FERNWHEEL_UPDATE_HOST, FERNWHEEL_UPDATE_ROOT, FERNWHEEL_UPDATE_LIST and FERNWHEEL_BLOCK_KEY
// (see tools/deployment_block.cmake); it is never written by hand.
//
// Block (1,024 bytes):
//     offset  length
//     0       16      key material
//     16      1,008   scrambled payload
// Key text: the 16 bytes of key material, each as "%02x", 32 characters. The payload is
// scrambled with lumo_trivial_crypt_block under the key text; the same call unscrambles it.
//
// Plain payload (offsets within the payload):
//     0       16      zero bytes: proof that the key was the right one
//     16      224     host name, ending in a zero byte within the slot
//     240     256     root path on the server (empty, or beginning with "/")
//     496     512     update list file name, ending in a zero byte within the slot
// Bytes after a text's zero byte, up to the next slot, are zero and never read.
#ifndef FERNWHEEL_APP_DEPLOYMENT_BLOCK_H
#define FERNWHEEL_APP_DEPLOYMENT_BLOCK_H

const int VNT_DEPLOYMENT_BLOCK_SIZE = 1024;
const int VNT_DEPLOYMENT_KEY_SIZE = 16;
const int VNT_DEPLOYMENT_PAYLOAD_SIZE = 1008;

const int VNT_DEPLOYMENT_CHECK_SIZE = 16;
const int VNT_DEPLOYMENT_HOST_OFFSET = 16;
const int VNT_DEPLOYMENT_HOST_SIZE = 224;
const int VNT_DEPLOYMENT_ROOT_OFFSET = 240;
const int VNT_DEPLOYMENT_ROOT_SIZE = 256;
const int VNT_DEPLOYMENT_LIST_OFFSET = 496;
const int VNT_DEPLOYMENT_LIST_SIZE = 512;

extern const unsigned char vnt_deployment_block[VNT_DEPLOYMENT_BLOCK_SIZE];

// Unscrambles the block's payload into payload (VNT_DEPLOYMENT_PAYLOAD_SIZE bytes) under the key
// text its key material gives; the key text lives in a heap buffer that is wiped before it is
// released. Every text is made to end inside its slot, whatever the block holds. Returns 0 when
// the payload does not start with its zero check (other key material, or a damaged block).
int vnt_unscramble_deployment_block(const unsigned char *block, unsigned char *payload);

#endif
