#include "support/content_chunker.h"

// One random word per byte value: splitmix64 (the usual constants 0x9e3779b97f4a7c15,
// 0xbf58476d1ce4e5b9, 0x94d049bb133111eb, shifts 30, 27, 31) started from the seed
// 0x6665726e77686565 (the ASCII bytes "fernwhee"), its first 256 outputs in order. Made once by a
// ten-line script; every published chunk list depends on these values, so they stay as they are.
static const uint64_t gear[256] = {
    0x8176faba0f78a088ULL, 0xf0158740c86e9b78ULL, 0xb14fbfe3d5d20e63ULL, 0x6e7bce76db0e7967ULL,
    0x787a46b953de236fULL, 0x11b473b278e13ac3ULL, 0xe4cb4d4557bdc0feULL, 0xb18924340fa60c7eULL,
    0x801412e29f3c47c9ULL, 0xcc35aa08399fb8c3ULL, 0xb7c0005a7e7d187cULL, 0xfefbf029d5bd853cULL,
    0x7bfd95d0d35a4772ULL, 0x74a678a66bfca966ULL, 0xa9784a811d8d93bfULL, 0x9c508efb878122f6ULL,
    0x2a2caa861a5d35adULL, 0xb7ff6a5626b4c7b9ULL, 0xb69b1971ec3cd0bbULL, 0xa6ed15b7e2fa0264ULL,
    0x8fdbdd23c19917b5ULL, 0x16de75f9183f0cb1ULL, 0xc9a2ca66881f0a3fULL, 0xc92634776ba61b42ULL,
    0x1e91d76f3dc58134ULL, 0x5d2207ed19173000ULL, 0xecfca9f361fc397bULL, 0xbf451e3d53a7ca43ULL,
    0xd2a9c2c700cb68faULL, 0x2809a36ef69a6892ULL, 0x0cbd322a34840664ULL, 0xcfcf45b514da675aULL,
    0x9a82b51f6fa89dfeULL, 0xec4469b2fb4bf709ULL, 0x3c1e0fcea1754dfcULL, 0xf3449ee64532efdfULL,
    0x879bde6785344576ULL, 0x9a08ef2d9c41f423ULL, 0xf32d36457f639dbfULL, 0x6c164eb67cae3487ULL,
    0x4dd33296358082dfULL, 0x091ffbbcdd217416ULL, 0xff1f17e1cd8dd294ULL, 0xf5f7c3bed3f64cf8ULL,
    0xb10abae77295606fULL, 0xa2bf6fbda662c239ULL, 0xed3d30272b1e151cULL, 0x7614a431bd631f22ULL,
    0xddf1da04387fd719ULL, 0x7ddbde53e483a051ULL, 0xbc85b4898ff4c322ULL, 0x56a0ca6cab203ec5ULL,
    0x667bf1fbb625910cULL, 0x6bb5f94b3fe055baULL, 0x09fc24ff69fe44c1ULL, 0x819de5c717d59712ULL,
    0x616a536c5cbb7557ULL, 0xda9b6116013f7be9ULL, 0x1090343bba5c0671ULL, 0x71c15c20599b0b13ULL,
    0x948c3123524895f3ULL, 0x5882ec41b7792d71ULL, 0xe7de6306c9ced912ULL, 0x8571642f56d11e54ULL,
    0x97d864c99ecfe9ceULL, 0xb4bf636f976d1de9ULL, 0xc4a6a4f449e21e96ULL, 0x9b34c460b4df18a6ULL,
    0x98bb62f521482e57ULL, 0xf3f50eb4d5fe37a2ULL, 0x1e45583f120f3f57ULL, 0x9c9034f7e7b490efULL,
    0xc411d2ce5570e79aULL, 0x701cc7a2032e0294ULL, 0x8b888fd43d0db0c3ULL, 0x32721384922b8a6cULL,
    0x20a0859a0d232b3aULL, 0x750d4131da243e5cULL, 0x9aa4b36d61558d34ULL, 0x0de48946801daa18ULL,
    0x3821b2418ac46e55ULL, 0xb9c894c94733dc3aULL, 0x4e821c6aaa9887acULL, 0xe152be5964eb9364ULL,
    0xa5481c12a38274acULL, 0x12886b2b307bbc8fULL, 0x5ef0b0a412cebc26ULL, 0x1369045e4535db92ULL,
    0x203a270c4bb54d72ULL, 0x8c9bce45aec56ca9ULL, 0x906f5ef12ebc11b1ULL, 0x7e01af26f9ad3713ULL,
    0x8877d4d942f908ccULL, 0x0f5efa6261a5981fULL, 0x62c31a4441314522ULL, 0x2d5f942fd9467abaULL,
    0x57570e2d8c9a70b1ULL, 0xc1dc1bc204aecea5ULL, 0x167403e899ecdffcULL, 0x1970e5d0c9cb19ffULL,
    0x7e59cbccaa906738ULL, 0xad58af8166fdbaf3ULL, 0x749ae85240b6e046ULL, 0x0fa7ccea76e6ad87ULL,
    0x1d1feaf79d421d03ULL, 0x87c6a177dc8c83aeULL, 0xb450e9a1e7dd2d7aULL, 0x2554e68114c79aacULL,
    0x61c0c8a094f44549ULL, 0x74ce7df51e6cbcaaULL, 0xefe5a54959ffa481ULL, 0xdc40b34493b83ad6ULL,
    0x32fb041afe353b31ULL, 0xdcd1a4ed1afa3ccbULL, 0xfb33b413548b51c5ULL, 0xdf03a26b2aebf635ULL,
    0x535bb8d19fe1265fULL, 0xd3b83c758a6670a3ULL, 0xb3775d146b232b43ULL, 0xd690fee1ce6c8d5dULL,
    0xa910ec7cbfa8e82cULL, 0x4b67503590118d71ULL, 0xeacf03c4fedf6fc4ULL, 0xc343e567b570d4c9ULL,
    0x6bc2ba0e083a1b43ULL, 0x1dd606784f8801ecULL, 0x8fa858f6891578c9ULL, 0xded6d1cb265b9580ULL,
    0xd7c71fc92481bfe9ULL, 0x5b41a8b3c6cec8a2ULL, 0x17afe1b22ae428e8ULL, 0xe2893569de5c41d1ULL,
    0x7917fa1099b393c0ULL, 0xb15590a637c5439cULL, 0x436fad3df494cbd8ULL, 0xb248e18c50ad6852ULL,
    0xbe64f856cd9ffdffULL, 0x9b1440b5419fdd45ULL, 0xb37bf435543933aeULL, 0x670b0e894c643873ULL,
    0x4b2c21c0c30c112cULL, 0xa684f5c36e7d036eULL, 0xaa26823d22cebd2fULL, 0x1c5e7355751dad41ULL,
    0xdffd5b4cb41d02e1ULL, 0x5390523524b18dceULL, 0x82dfc9957be1b32cULL, 0xb2d2f4db0b79b2abULL,
    0x2413b3e38cb2e77fULL, 0x8c11340be2097fbfULL, 0x577f3e36c2239107ULL, 0xab78285fabf39f24ULL,
    0x267b8031baf4cd75ULL, 0xce83b7f0c177ecdbULL, 0x2801d5694430032fULL, 0xfdf4489c90630ac8ULL,
    0x340f8bcba48c82f7ULL, 0xf296745a35d0d171ULL, 0xbb158ffc7d06c3a2ULL, 0x0cfe527b113bf4adULL,
    0x4381dadf94511139ULL, 0xe53e8b1b2839cd90ULL, 0x2d07e9e22c4de314ULL, 0x3ee2d6a19edf7531ULL,
    0xee02cab987d93533ULL, 0x611cd2d0a7705d5eULL, 0x354e9a9818551425ULL, 0xb3a61fb8fb01e48dULL,
    0x42ed3044401b3276ULL, 0xb428fdfd6a31effcULL, 0x92225b95ecd2dd28ULL, 0xc78a1caeb99e561fULL,
    0x4426d770c3b48479ULL, 0xc9d2dfc93bfe774bULL, 0x63886727ece13cf7ULL, 0xfbc81668d12ef9fcULL,
    0xa08240d13ecf2e7eULL, 0xb1039c0e5f42cf9fULL, 0x232e14717ac6a7f8ULL, 0xe0cb28e13883b85dULL,
    0xdcee045155959f54ULL, 0x9bd87bc184b4ec14ULL, 0x413b100fb60ffda4ULL, 0x14b9af84be1401f4ULL,
    0x9e5494b4013b3c4aULL, 0x915ab7db6c3ed84fULL, 0x0a1ceb919d94e219ULL, 0xb21b1c1268e1d034ULL,
    0x75863d1a1552ec14ULL, 0x7d8a73b6ae5d79bfULL, 0x02e524d4ac324349ULL, 0x6fc8eb914cfb88dbULL,
    0x342a528b276e8866ULL, 0x0234349d28aa82faULL, 0xabc37e391a651bb6ULL, 0x94ee647b93674dc3ULL,
    0x247bd34af75edf3dULL, 0x3b0500183c5cc0e8ULL, 0x722c5d48b1616737ULL, 0x2cfe71d448a8387cULL,
    0x3e913466adbbeb87ULL, 0x85431395ec95ece0ULL, 0x36c69013aac51b02ULL, 0xd7d20cd451b194a8ULL,
    0x5769a29d7e20771dULL, 0x3097e7015a515b22ULL, 0xd7d64088d66bc205ULL, 0x814131a8bfb1bacbULL,
    0x2a37d2ac5094c08aULL, 0x8ae25a35d7b2598dULL, 0xe7feba1b7600d4eeULL, 0xf50f7707e0a55aa7ULL,
    0x9ecd20e42d50b2f7ULL, 0x523a19f7231165c4ULL, 0xcd7b6a05430df09aULL, 0x76dc4459e4e33010ULL,
    0x986a30ef4afbb0aaULL, 0xde42a22c828112b9ULL, 0x758de7c0af27c829ULL, 0xd32b23bcfce01987ULL,
    0x30f6c21f9f398fcfULL, 0xc4d28d30f067c147ULL, 0x3b820af12d8fafe9ULL, 0xe8d9b8c010d9c43cULL,
    0xd1f08a061b6fa02dULL, 0xc28b8298a11bfdf3ULL, 0x003513a45d70ae45ULL, 0x444df6f731fb043aULL,
    0x636770843367b7cdULL, 0x2b5e45c1cb7db6e3ULL, 0xf75bab17497ce769ULL, 0xd3af98c7fc2d1fcaULL,
    0x5b095aba3ada28eaULL, 0x1f58f78203ae3ae3ULL, 0x5ac1d1dfb56af2bdULL, 0x810cc331b19bd4baULL,
    0x0c0205877a604f5eULL, 0xe186b5f0d2b3cdd7ULL, 0x73916b6a07d7c4a5ULL, 0xbb30a065def147c9ULL,
    0xa348f8264b7ae27bULL, 0x42015e865166279fULL, 0x9df8f402f71209f3ULL, 0x8aec368bd8bb01b6ULL,
    0xe8e729dd8e04eb00ULL, 0x419b952a6b77b59eULL, 0xe14f38599b47c790ULL, 0x18d63ea5cb0429d4ULL,
    0x31f7785792db753bULL, 0x0bf497207067a381ULL, 0x67d23c2f2b7101bdULL, 0x6d915611f8d7a377ULL,
    0xe57b9ffb37142b59ULL, 0x27bce99e01fee058ULL, 0x6bb11c89b791daf0ULL, 0x12cbec41a1d90ba3ULL,
};

// A boundary follows a byte where the hash's top bits are all zero. Each byte moves the hash one
// bit up, so the top bits depend on the last 64 bytes only: an edit stops mattering 64 bytes
// later. Eighteen bits give a boundary every 256 KiB on average, fourteen every 16 KiB: below the
// average length a cut is rare, above it frequent, so lengths gather near the average.
static const uint64_t STRICT_MASK = ~0ULL << (64 - 18);
static const uint64_t LOOSE_MASK = ~0ULL << (64 - 14);

// The length after which the hash, rolled on over bytes[from] to bytes[to - 1], first meets
// mask; 0 when it never does.
static int32_t cut_within(const uint8_t *bytes, int32_t from, int32_t to, uint64_t mask, uint64_t *hash)
{
    uint64_t h = *hash;
    for (int32_t i = from; i < to; i++) {
        h = (h << 1) + gear[bytes[i]];
        if (!(h & mask))
            return i + 1;
    }
    *hash = h;
    return 0;
}

int32_t lumo_next_chunk_length(const uint8_t *bytes, int32_t available, int at_end)
{
    (void)at_end; // the bytes given are cut alike either way: at_end only allows them to be few
    if (available <= LUMO_CHUNK_MINIMUM_BYTES)
        return available > 0 ? available : 0;
    int32_t limit = available < LUMO_CHUNK_MAXIMUM_BYTES ? available : LUMO_CHUNK_MAXIMUM_BYTES;
    int32_t normal = limit < LUMO_CHUNK_AVERAGE_BYTES ? limit : LUMO_CHUNK_AVERAGE_BYTES;
    // No chunk is shorter than the minimum, so its bytes need no hashing.
    uint64_t hash = 0;
    int32_t cut = cut_within(bytes, LUMO_CHUNK_MINIMUM_BYTES, normal, STRICT_MASK, &hash);
    if (!cut)
        cut = cut_within(bytes, normal, limit, LOOSE_MASK, &hash);
    return cut ? cut : limit;
}
