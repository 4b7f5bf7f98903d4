/* Round-trips a buffer through the library found by find_package(qz). */
#include <qz.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Compresses a generated buffer with one thread, decompresses it and exits 0 only when the same
   count and the same bytes come back, so a build that links but misbehaves still fails. */
int main(void) {
    enum { N = 100000 };
    static unsigned char input[N], back[N];
    size_t bound = qz_compress_bound(N), written = 0, back_size = 0, i;
    unsigned char* file = malloc(bound);
    qz_params params = {1, 0};
    qz_status s;
    for (i = 0; i < N; i++) input[i] = (unsigned char)("consumer "[i % 9] + (i / 4096) % 3);
    if (!file) return 1;
    s = qz_compress(input, N, file, bound, &written, &params);
    /* Only the bytes written are passed on; bound is just the capacity of file. */
    if (s == QZ_OK) s = qz_decompress(file, written, back, N, &back_size, &params);
    free(file);
    if (s != QZ_OK || back_size != N || memcmp(back, input, N) != 0) {
        fprintf(stderr, "consumer: %s, %lu bytes back\n", qz_status_string(s), (unsigned long)back_size);
        return 1;
    }
    printf("consumer %s: OK\n", qz_version_string());
    return 0;
}
