/* The anchor of library_pair.py: a plain client of the library answer. For
 * every line on standard input it fetches GET <origin>/api/v1/library with
 * the given Bearer token over a new connection (a new libcurl handle, TLS
 * handshake included, the stand-in's CA file as its only trust anchor),
 * reads the whole body and writes it on one line of standard output, as the
 * app's answer line carries the same document. Ends at the end of its input.
 * Usage: bench_library_anchor <origin> <CA file> <access token> */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct Body {
    char* data;
    size_t size;
    size_t capacity;
};

static size_t on_body(char* data, size_t size, size_t count, void* user) {
    struct Body* b = user;
    size_t n = size * count;
    if (b->size + n > b->capacity) {
        size_t capacity = b->capacity ? b->capacity * 2 : 65536;
        while (capacity < b->size + n) capacity *= 2;
        char* grown = realloc(b->data, capacity);
        if (grown == NULL) return 0;
        b->data = grown;
        b->capacity = capacity;
    }
    memcpy(b->data + b->size, data, n);
    b->size += n;
    return n;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <origin> <CA file> <access token>\n", argv[0]);
        return 2;
    }
    char url[1024];
    char auth[4096];
    snprintf(url, sizeof url, "%s/api/v1/library", argv[1]);
    snprintf(auth, sizeof auth, "Authorization: Bearer %s", argv[3]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    char line[256];
    while (fgets(line, sizeof line, stdin) != NULL) {
        struct Body body = {NULL, 0, 0};
        CURL* c = curl_easy_init();
        struct curl_slist* headers = curl_slist_append(NULL, auth);
        headers = curl_slist_append(headers, "Accept: application/json");
        curl_easy_setopt(c, CURLOPT_URL, url);
        curl_easy_setopt(c, CURLOPT_CAINFO, argv[2]);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        CURLcode code = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
        if (code != CURLE_OK || status != 200) {
            printf("{\"ok\":false,\"status\":%ld,\"code\":%d}\n", status, (int)code);
        } else {
            fwrite(body.data, 1, body.size, stdout);
            fputc('\n', stdout);
        }
        fflush(stdout);
        free(body.data);
    }
    curl_global_cleanup();
    return 0;
}
