// The shared codecs and utilities: the blank-padded string routines (one source each), the
// Base64 codec (ldb64) and the content-type mapping over the host registry (ctutils).
// The string routines, the codec and the mapping are exported with C linkage.
#pragma once

#include <cstdint>

#include "frame/status.h"

#define QOR_API __attribute__((visibility("default")))

extern "C" {

QOR_API int32_t wzstlen(const char* text);
QOR_API int32_t wzstpos(const char* text, int32_t n, char c);
QOR_API int32_t wzbpos(const char* text, int32_t n, char c);
QOR_API int32_t wzbstrp(const char* text, int32_t n, char c);
QOR_API int32_t wzbver(const char* text, int32_t n, const char* set, int32_t m);
QOR_API int32_t wzbcup(const char* a, const char* b, int32_t n);
QOR_API int32_t wzsteqn(const char* a, int32_t la, const char* b, int32_t lb);
QOR_API int32_t wzstcmn(const char* a, int32_t la, const char* b, int32_t lb, int32_t extra);
// wzstcat(destination, size, separator, count, piece1, len1, piece2, len2, ...)
QOR_API int32_t wzstcat(char* destination, int32_t size, int32_t separator, int32_t count, ...);
QOR_API int32_t wzstrpq(char* text, int32_t n);
QOR_API qor::Status wzbbtol(const char* text, int32_t n, int32_t signs_allowed, int32_t* used,
                    int32_t* value, const char* digits);
QOR_API int32_t wzcichr(int32_t value, char* destination);
QOR_API int32_t wztxc2b(int32_t n, int32_t encoding);

QOR_API int32_t encode_base64(const unsigned char* data, int32_t n, char* output, int32_t output_size,
                      int32_t* output_len, int32_t lines);
QOR_API int32_t decode_base64(const char* text, int32_t n, unsigned char* output, int32_t output_size,
                      int32_t* output_len);

QOR_API int32_t ext_to_ct(const char* ext, int32_t ext_len, char* output, int32_t* output_len);
QOR_API int32_t ct_to_ext(const char* content_type, int32_t ct_len, char* output, int32_t* output_len);

}  // extern "C"
