/*
 * A C99 user of the installed libqz: every way into the library on the same
 * generated input, each way's bytes compared with the others', damaged
 * inputs refused with a status, and a kept qz file decoded to the bytes it
 * holds. Built by the install checks against the installed header and
 * library (shared, then static) with what pkg-config gives.
 *
 *   use_libqz PINNED_FILE MAX_THREADS
 *
 * MAX_THREADS caps the thread counts tried, 0 for none (1 under an emulator
 * that starts no second thread). Prints one line a fault and exits 1 on the
 * first.
 */
#include <qz.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Makes one deterministic input and lends it, read-only, to a series of checks that each allocate
   and free their own buffers. Results are cross-checked: the stream calls must reproduce the
   buffer calls' file, and a block coded alone must appear inside a whole file. Every failed check
   ends in fail, which exits the process, so a step may rely on all the checks before it and no
   failure path cleans up. Versions are compared first and the status texts next, because later
   failure messages print those texts. */
typedef unsigned char byte;

/* Does not return, which lets checked_malloc and the macros go on without an error path. The line
   is passed in because __LINE__ has to expand where the check is written. */
static void fail(int line, const char* format, ...) {
    va_list args;
    fprintf(stderr, "use_libqz.c:%d: ", line);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    exit(1);
}

/* The condition's text goes through "%s" because it may itself contain a percent sign, as in
   "stream_size % 4 == 0". The do-while makes the macro a single statement. */
#define CHECK(cond)                               \
    do {                                          \
        if (!(cond)) fail(__LINE__, "%s", #cond); \
    } while (0)
/* The call is evaluated once and its result kept in got_, since repeating it for the message would
   advance a stream or overwrite results. */
#define CHECK_STATUS(call, expected)                                                                         \
    do {                                                                                                     \
        qz_status got_ = (call);                                                                             \
        if (got_ != (expected))                                                                              \
            fail(__LINE__, "%s: %s (%d), expected %s", #call, qz_status_string(got_), (int)got_, #expected); \
    } while (0)

static void* checked_malloc(size_t size) {
    /* malloc(0) may return NULL, which would be mistaken for running out of memory. */
    void* p = malloc(size ? size : 1);
    if (!p) fail(__LINE__, "out of memory for %lu bytes", (unsigned long)size);
    return p;
}

/* FNV-1a, 64 bits. */
static unsigned long long fnv1a64(const byte* p, size_t n) {
    unsigned long long h = 0xcbf29ce484222325ULL;
    size_t i;
    for (i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

/* Words, a run, and noise: coded blocks that compress, and a stretch that
 * does not. */
static byte* make_input(size_t n) {
    static const char* const words[] = {"stone ", "bridge ", "over ", "the ", "water ",
                                        "grey ",  "and ",    "slow ", "a ",   "mill\n"};
    byte* p = checked_malloc(n);
    /* The seed must not be zero: the shifts and XORs below would then yield zero for ever. A fixed
       seed gives the same input on every run. */
    unsigned long long s = 88172645463325252ULL;
    size_t i = 0;
    while (i < n) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        /* For the 307217 bytes main asks for, noise fills 153608 to 173607 and the run 76804 to
           81803. A word begun just before either stretch may spill a few bytes into it. */
        if (i >= n / 2 && i < n / 2 + 20000) {
            p[i++] = (byte)(s >> 32); /* noise */
        } else if (i >= n / 4 && i < n / 4 + 5000) {
            p[i++] = 'z'; /* a run */
        } else {
            const char* w = words[(s >> 40) % 10];
            while (*w && i < n) p[i++] = (byte)*w++;
        }
    }
    return p;
}

/* Sizes are mixed so that calls offer too little, too much or a single byte. PIECES must equal the
   length of both arrays, as it is the modulus for indexing them. */
static const size_t IN_PIECES[] = {1, 7, 333, 4099, 65537, 13};
static const size_t OUT_PIECES[] = {3, 1021, 5, 70001, 1, 257};
#define PIECES 6

/* Compresses in pieces of IN_PIECES into pieces of OUT_PIECES. */
static size_t stream_compress(const byte* src, size_t n, byte* dst, size_t capacity, const qz_params* params) {
    qz_cstream* cs = NULL;
    qz_in in = {src, 0, 0};
    qz_out out = {dst, 0, 0};
    qz_stats stats;
    int done = 0;
    unsigned step = 0;
    CHECK_STATUS(qz_cstream_create(&cs, params), QZ_OK);
    while (!done) {
        /* The output size changes every second call and the input size every call, so the pairings
           vary. */
        size_t more_in = IN_PIECES[step % PIECES], more_out = OUT_PIECES[(step / 2) % PIECES];
        int finish;
        /* size is the total offered so far, not the size of one piece, and grows even if earlier
           input is still unread. Six calls add 69990 bytes, so with n = 307217 the 29th call
           reaches n and finish stays set from then on. */
        in.size = in.size + more_in < n ? in.size + more_in : n;
        out.size = out.size + more_out < capacity ? out.size + more_out : capacity;
        finish = in.size == n;
        CHECK_STATUS(qz_cstream_compress(cs, &in, &out, finish, &done), QZ_OK);
        CHECK(in.pos <= in.size && out.pos <= out.size);
        /* Turns a stream that never reports done into a failure instead of a hang. The increment
           lives inside the check, so the two must stay together. */
        CHECK(step++ < 10000000);
    }
    CHECK(in.pos == n);
    qz_cstream_stats(cs, &stats);
    CHECK(stats.original_bytes == n && stats.compressed_bytes == out.pos);
    qz_cstream_free(cs);
    return out.pos;
}

/* Decompresses the same way; returns the status the stream ends on. */
static qz_status stream_decompress(const byte* src, size_t n, byte* dst, size_t capacity, size_t* written,
                                   uint32_t threads) {
    qz_dstream* ds = NULL;
    qz_params params = {0, 0};
    qz_in in = {src, 0, 0};
    qz_out out = {dst, 0, 0};
    qz_status status = QZ_OK;
    int done = 0;
    unsigned step = 0;
    params.threads = threads;
    CHECK_STATUS(qz_dstream_create(&ds, &params), QZ_OK);
    while (!done && status == QZ_OK) {
        /* Starting three places along, the first calls offer 4099, 65537 and 13 bytes, so the file
           is not cut where stream_compress cut its input. */
        size_t more_in = IN_PIECES[(step + 3) % PIECES], more_out = OUT_PIECES[(step / 3) % PIECES];
        in.size = in.size + more_in < n ? in.size + more_in : n;
        out.size = out.size + more_out < capacity ? out.size + more_out : capacity;
        /* The status is returned rather than checked, because check_damage passes cut files and
           expects the error. out.pos still tells how much came out before it. */
        status = qz_dstream_decompress(ds, &in, &out, in.size == n, &done);
        CHECK(step++ < 10000000);
    }
    *written = out.pos;
    qz_dstream_free(ds);
    return status;
}

static size_t find(const byte* hay, size_t hay_size, const byte* needle, size_t size) {
    size_t i;
    /* Adding size to i, rather than subtracting it from hay_size, avoids wrapping below zero when
       the needle is longer than the hay. */
    for (i = 0; i + size <= hay_size; i++)
        if (memcmp(hay + i, needle, size) == 0) return i;
    return (size_t)-1;
}

static void check_statuses(void) {
    int s;
    for (s = 0; s < QZ_STATUS_COUNT; s++) {
        const char* text = qz_status_string((qz_status)s);
        /* A line break in a text would split the one line printed for a fault. */
        CHECK(text && text[0] && !strchr(text, '\n'));
    }
}

/* The buffer calls and the streams on one input, in several block sizes and
 * thread counts: the same file every way. */
static void check_round_trips(const byte* input, size_t n, uint32_t max_threads) {
    static const qz_params cases[] = {{1, QZ_MIN_BLOCK_SIZE}, {2, 65536}, {3, 100000}, {0, 0}};
    size_t bound = qz_compress_bound(n), c;
    byte* file = checked_malloc(bound);
    byte* streamed = checked_malloc(bound);
    byte* back = checked_malloc(n + 1);
    for (c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        qz_params params = cases[c];
        size_t written = 0, back_size = 0, streamed_size;
        uint64_t size = 0;
        /* A cap of 2 turns the thread counts 1, 2, 3 and 0 into 1, 2, 2 and 2. A count of 0 is
           replaced too, or it would escape the cap. */
        if (max_threads && (params.threads == 0 || params.threads > max_threads)) params.threads = max_threads;
        CHECK_STATUS(qz_compress(input, n, file, bound, &written, &params), QZ_OK);
        CHECK(written > 0 && written <= bound);
        /* One byte less than the exact size must be refused. written is known to be above zero
           here, so the subtraction cannot wrap. */
        CHECK_STATUS(qz_compress(input, n, streamed, written - 1, &back_size, &params), QZ_DST_TOO_SMALL);

        CHECK_STATUS(qz_decompressed_size(file, written, &size), QZ_OK);
        CHECK(size == n);
        CHECK_STATUS(qz_decompress(file, written, back, n, &back_size, &params), QZ_OK);
        CHECK(back_size == n && memcmp(back, input, n) == 0);

        streamed_size = stream_compress(input, n, streamed, bound, &params);
        if (streamed_size != written || memcmp(streamed, file, written) != 0)
            fail(__LINE__, "case %lu: the stream's file differs from the buffer's", (unsigned long)c);
        /* Clears the bytes left by the buffer call, which would otherwise let a stream that wrote
           nothing pass the comparison. */
        memset(back, 0, n);
        /* The spare byte of capacity lets surplus output show up as a wrong back_size. */
        CHECK_STATUS(stream_decompress(file, written, back, n + 1, &back_size, params.threads), QZ_OK);
        CHECK(back_size == n && memcmp(back, input, n) == 0);
    }
    free(file);
    free(streamed);
    free(back);
}

/* Damage: a file cut short, a flipped byte, and bytes that are no qz file.
 * Each is a status with a description; nothing unverified is handed out. */
static void check_damage(const byte* input, size_t n) {
    qz_params params = {1, 65536};
    size_t bound = qz_compress_bound(n), written = 0, back_size = 0;
    byte* file = checked_malloc(bound);
    byte* back = checked_malloc(n);
    static const byte not_qz[] = "plain text, not a qz file";
    qz_status s;
    CHECK_STATUS(qz_compress(input, n, file, bound, &written, &params), QZ_OK);

    CHECK_STATUS(qz_decompress(file, written / 2, back, n, &back_size, &params), QZ_TRUNCATED);
    /* Output from a cut file must be a non-empty prefix of whole 65536-byte blocks, such as 131072
       bytes, and match the input. */
    CHECK(back_size > 0 && back_size % 65536 == 0 && back_size < n && memcmp(back, input, back_size) == 0);
    CHECK_STATUS(stream_decompress(file, written / 2, back, n, &back_size, 1), QZ_TRUNCATED);
    CHECK(back_size > 0 && back_size % 65536 == 0 && back_size < n && memcmp(back, input, back_size) == 0);

    file[written / 2] ^= 0x10;
    /* This value fails the test against n below, so a call that leaves back_size unset is caught
       before memcmp uses it as a length. */
    back_size = (size_t)-1;
    s = qz_decompress(file, written, back, n, &back_size, &params);
    CHECK(s != QZ_OK && qz_status_string(s)[0] != '\0');
    CHECK(back_size < n && memcmp(back, input, back_size) == 0);

    CHECK_STATUS(qz_decompress(not_qz, sizeof not_qz, back, n, &back_size, &params), QZ_NOT_QZ);
    free(file);
    free(back);
}

/* One block coded alone is the block the whole file holds first; it decodes
 * back, and damaged it is refused. */
static void check_blocks(const byte* input, size_t n) {
    /* Must equal the block size in params, so that the lone block and the file's first block cover
       the same input. */
    const uint32_t block_size = 65536;
    qz_params params = {1, 65536};
    qz_block_ctx* ctx = NULL;
    size_t block_cap = qz_block_bound(block_size), bound = qz_compress_bound(n), file_size = 0;
    size_t block_len = 0, back_size = 0, short_len = 0;
    byte* block = checked_malloc(block_cap);
    byte* file = checked_malloc(bound);
    byte* back = checked_malloc(block_size);
    qz_status s;
    /* The oversized call further down reads block_size + 1 bytes of input. */
    CHECK(n > block_size);
    CHECK(qz_block_memory(block_size) > block_size);
    CHECK_STATUS(qz_block_create(&ctx, block_size), QZ_OK);
    CHECK_STATUS(qz_block_compress(ctx, input, block_size, block, block_cap, &block_len), QZ_OK);
    CHECK(block_len > 0 && block_len <= block_cap);
    CHECK_STATUS(qz_compress(input, n, file, bound, &file_size, &params), QZ_OK);
    /* Searching for the block avoids assuming at which offset the file stores it. */
    CHECK(find(file, file_size, block, block_len) != (size_t)-1);

    CHECK_STATUS(qz_block_decompress(ctx, block, block_len, back, block_size, &back_size), QZ_OK);
    CHECK(back_size == block_size && memcmp(back, input, block_size) == 0);

    /* A short block after a full one, on the same context. */
    CHECK_STATUS(qz_block_compress(ctx, input + 7, 1000, block, block_cap, &short_len), QZ_OK);
    CHECK_STATUS(qz_block_decompress(ctx, block, short_len, back, block_size, &back_size), QZ_OK);
    CHECK(back_size == 1000 && memcmp(back, input + 7, 1000) == 0);
    /* One byte more than the context was created for must be refused, even though the input holds
       that many. */
    CHECK_STATUS(qz_block_compress(ctx, input, block_size + 1, block, block_cap, &block_len), QZ_TOO_LARGE);

    block[short_len / 2] ^= 0x01;
    s = qz_block_decompress(ctx, block, short_len, back, block_size, &back_size);
    CHECK(s != QZ_OK && qz_status_string(s)[0] != '\0');
    qz_block_free(ctx);
    free(block);
    free(file);
    free(back);
}

/* The single code stream: encoded and decoded back; cut short, refused. */
static void check_code_stream(const byte* input) {
    const size_t n = 50000;
    size_t capacity = qz_stream_bound(n), stream_size = 0, written = 0;
    /* Four bytes for each input byte, 200000 in all; the decoder is later given the same size. */
    byte* histogram = checked_malloc(4 * n);
    byte* stream = checked_malloc(capacity);
    byte* back = checked_malloc(n);
    qz_status s;
    /* Fixes the bound exactly: one 4-byte word per input byte and three more, 200012 bytes here. */
    CHECK(capacity == 4 * (n + 3));
    CHECK_STATUS(qz_stream_encode(input, n, histogram, stream, capacity, &stream_size), QZ_OK);
    CHECK(stream_size > 0 && stream_size <= capacity && stream_size % 4 == 0);
    CHECK_STATUS(qz_stream_decode(histogram, 4 * n, stream, stream_size, back, n, &written), QZ_OK);
    CHECK(written == n && memcmp(back, input, n) == 0);

    written = (size_t)-1;
    /* Halves the stream but keeps whole words: 1004 bytes would become 500, not 502. The histogram
       stays complete, so only the stream is short. */
    s = qz_stream_decode(histogram, 4 * n, stream, stream_size / 8 * 4, back, n, &written);
    CHECK(s == QZ_TRUNCATED || s == QZ_BAD_STREAM);
    CHECK(written < n && memcmp(back, input, written) == 0);
    free(histogram);
    free(stream);
    free(back);
}

/* The kept file holds 20000 bytes of text whose FNV-1a is below. */
static void check_pinned(const char* path, uint32_t threads) {
    const size_t length = 20000;
    const unsigned long long digest = 0x637260e6244de09bULL;
    FILE* f = fopen(path, "rb");
    byte* file;
    /* The extra byte lets a file that decodes to more than length be noticed. */
    byte* back = checked_malloc(length + 1);
    long size = 0;
    size_t written = 0;
    uint64_t told = 0;
    qz_params params = {0, 0};
    params.threads = threads;
    if (!f) fail(__LINE__, "cannot open %s", path);
    /* The steps run left to right: seek to the end, take the size, seek back. An empty file fails
       here. */
    CHECK(fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0);
    file = checked_malloc((size_t)size);
    CHECK(fread(file, 1, (size_t)size, f) == (size_t)size);
    fclose(f);
    CHECK_STATUS(qz_decompressed_size(file, (size_t)size, &told), QZ_OK);
    CHECK(told == length);
    CHECK_STATUS(qz_decompress(file, (size_t)size, back, length + 1, &written, &params), QZ_OK);
    /* The length is compared first, so the digest is taken only over exactly 20000 bytes. */
    CHECK(written == length && fnv1a64(back, written) == digest);
    CHECK_STATUS(qz_decompress(file, (size_t)size, back, length - 1, &written, &params), QZ_DST_TOO_SMALL);
    memset(back, 0, length);
    CHECK_STATUS(stream_decompress(file, (size_t)size, back, length + 1, &written, threads), QZ_OK);
    CHECK(written == length && fnv1a64(back, written) == digest);
    free(file);
    free(back);
}

int main(int argc, char** argv) {
    /* In 65536-byte blocks this makes four full ones and a last one of 45073 bytes, so a partial
       block is covered too. */
    const size_t n = 300 * 1024 + 17;
    byte* input;
    long max_threads;
    /* argv[2] is read only once argc is known to be 3. Text without digits parses as 0, which
       means no cap. */
    if (argc != 3 || (max_threads = strtol(argv[2], NULL, 10)) < 0) {
        fprintf(stderr, "usage: use_libqz PINNED_FILE MAX_THREADS\n");
        return 2;
    }
    /* Catches a header and a library taken from different installs before any other result is
       judged. */
    if (strcmp(qz_version_string(), QZ_VERSION_STRING) != 0)
        fail(__LINE__, "library %s, header %s", qz_version_string(), QZ_VERSION_STRING);
    check_statuses();
    input = make_input(n);
    check_round_trips(input, n, (uint32_t)max_threads);
    check_damage(input, n);
    check_blocks(input, n);
    check_code_stream(input);
    check_pinned(argv[1], (uint32_t)max_threads);
    free(input);
    puts("use_libqz: OK");
    return 0;
}
