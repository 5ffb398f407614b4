// The host services: one row per service, with its vector and slot number and its signature.
// Both sides expand this list: the module into typed call wrappers (services.h), the host kit
// into its service vectors. Keep it the one place where a vector or slot number is written.
//
// QOR_SERVICE(name, vector, slot, result, (parameters), (arguments))
// Parameter types come from host_abi.h; `Status` is int32_t.

// clang-format off
#define QOR_SERVICE_LIST(QOR_SERVICE)                                                              \
  /* message catalogue and inserts */                                                              \
  QOR_SERVICE(wkread, 0, 95, int32_t, (int32_t group, int32_t number, char* text, int32_t* length),\
              (group, number, text, length))                                                      \
  QOR_SERVICE(wrmksub, 0, 144, int32_t,                                                            \
              (int32_t count, const int32_t* number, int32_t number_size, const char* text,        \
               int32_t text_len),                                                                  \
              (count, number, number_size, text, text_len))                                        \
  /* events */                                                                                     \
  QOR_SERVICE(wtgclr, 0, 164, int32_t, (::qor::EventBlock* event), (event))                        \
  QOR_SERVICE(wtgwait, 0, 171, int32_t,                                                            \
              (int32_t* wait_area, int32_t count, int32_t mode, ::qor::EventBlock** events),       \
              (wait_area, count, mode, events))                                                    \
  /* date and time */                                                                              \
  QOR_SERVICE(wzdate, 0, 289, int32_t, (int32_t* month, int32_t* day, int32_t* year),              \
              (month, day, year))                                                                  \
  QOR_SERVICE(wzdtgmt, 0, 290, double, (double* offset), (offset))                                 \
  QOR_SERVICE(wzfmif, 0, 295, int32_t, (double value, char* out), (value, out))                    \
  QOR_SERVICE(wztime, 0, 332, int32_t, (int32_t* hour, int32_t* minute, double* seconds),          \
              (hour, minute, seconds))                                                             \
  QOR_SERVICE(wzosinf, 0, 313, int32_t, (::qor::OsInfo* info), (info))                             \
  /* text services */                                                                              \
  QOR_SERVICE(wzrlchr, 0, 320, int32_t,                                                            \
              (const char* text, int32_t length, int32_t flags, int32_t* aux, int32_t* value),     \
              (text, length, flags, aux, value))                                                   \
  QOR_SERVICE(wzstrlo, 0, 330, int32_t, (char* text, int32_t length), (text, length))              \
  QOR_SERVICE(wzstrup, 0, 331, int32_t, (char* text, int32_t length), (text, length))              \
  QOR_SERVICE(wztxcod, 0, 333, int32_t,                                                            \
              (const char* src, int32_t n, int32_t from, char* dst, int32_t* capacity, int32_t to, \
               int32_t flags),                                                                     \
              (src, n, from, dst, capacity, to, flags))                                            \
  /* paths */                                                                                      \
  QOR_SERVICE(hx_expand_path, 1, 39, int32_t,                                                      \
              (const char* path, int32_t length, char** expanded, int32_t* expanded_len),          \
              (path, length, expanded, expanded_len))                                              \
  QOR_SERVICE(hx_split_path, 1, 41, int32_t,                                                       \
              (const char* path, int32_t length, char* dir, int32_t* dir_len, char* name,          \
               int32_t* name_len, char* ext, int32_t* ext_len),                                    \
              (path, length, dir, dir_len, name, name_len, ext, ext_len))                          \
  QOR_SERVICE(hx_expand_path_free, 1, 46, int32_t, (char* expanded), (expanded))                   \
  /* session-encoding conversions */                                                               \
  QOR_SERVICE(wzsxcvt, 4, 14, int32_t,                                                             \
              (const char* src, int32_t n, char* dst, int32_t capacity, int32_t from,              \
               int32_t target, int32_t flags),                                                     \
              (src, n, dst, capacity, from, target, flags))                                        \
  QOR_SERVICE(wzsxcmn, 4, 65, int32_t,                                                             \
              (const char* a, int32_t la, const char* b, int32_t lb, int32_t extra),               \
              (a, la, b, lb, extra))                                                               \
  QOR_SERVICE(wzsxeqn, 4, 66, int32_t, (const char* a, int32_t la, const char* b, int32_t lb),     \
              (a, la, b, lb))                                                                      \
  QOR_SERVICE(wzsxcei, 4, 79, int32_t, (int32_t language_code, int32_t id),                        \
              (language_code, id))                                                                 \
  QOR_SERVICE(wzsxce2, 4, 80, int32_t, (int32_t encoding, int32_t* first, int32_t* target),        \
              (encoding, first, target))                                                           \
  /* encoding names and identifiers */                                                             \
  QOR_SERVICE(wztxcei, 21, 6, int32_t,                                                             \
              (int32_t kind, const void* ident, int32_t ident_len, int32_t* encoding),             \
              (kind, ident, ident_len, encoding))                                                  \
  QOR_SERVICE(wztxcnm, 21, 7, int32_t,                                                             \
              (int32_t encoding, int32_t kind, void* ident, int32_t* ident_len),                   \
              (encoding, kind, ident, ident_len))                                                  \
  QOR_SERVICE(wztxxref, 21, 13, int32_t,                                                           \
              (int32_t kind, const void* ident, int32_t ident_len, int32_t to_kind,                \
               const char** name, int32_t* name_len),                                              \
              (kind, ident, ident_len, to_kind, name, name_len))                                   \
  /* memory, options, log */                                                                       \
  QOR_SERVICE(yymheap, 30, 33, ::qor::MemHandle*, (), ())                                          \
  QOR_SERVICE(yyrcgef, 30, 56, int32_t,                                                            \
              (const char* name, int32_t name_len, int32_t a, int32_t b, int32_t c, char** text,   \
               int32_t* text_len, int32_t d, int32_t e),                                           \
              (name, name_len, a, b, c, text, text_len, d, e))                                     \
  QOR_SERVICE(ypmlog, 30, 70, int32_t, (int32_t group, int32_t number, const char* insert),        \
              (group, number, insert))                                                             \
  QOR_SERVICE(xpmrlog, 30, 125, int32_t,                                                           \
              (void* context, int32_t group, int32_t number, int32_t insert_len,                   \
               const char* insert),                                                                \
              (context, group, number, insert_len, insert))                                        \
  QOR_SERVICE(yprrlog, 30, 130, int32_t, (void* context, int32_t status), (context, status))       \
  /* references of other devices */                                                                \
  QOR_SERVICE(yxrasgn, 30, 197, int32_t,                                                           \
              (char* name, void* context, const char* device, const char* text, int32_t text_len,  \
               void* options),                                                                     \
              (name, context, device, text, text_len, options))                                    \
  QOR_SERVICE(yxrdasg, 30, 198, int32_t, (char* name, void* context), (name, context))             \
  QOR_SERVICE(yxropen, 30, 207, int32_t,                                                           \
              (::qor::HostFile** file, char* name, void* context, ::qor::OpenBlock* block),        \
              (file, name, context, block))                                                        \
  QOR_SERVICE(yxclose, 30, 210, int32_t, (::qor::HostFile* file), (file))                          \
  QOR_SERVICE(yxrpars, 30, 219, int32_t,                                                           \
              (char* name, void* session, const char* device, int32_t mode, void* option_list,     \
               void** parsed),                                                                     \
              (name, session, device, mode, option_list, parsed))                                  \
  QOR_SERVICE(yxam2am, 30, 226, int32_t,                                                           \
              (const char* access_method, void* context, ::qor::AccessMethodAnchor** anchor),      \
              (access_method, context, anchor))                                                    \
  QOR_SERVICE(yxaunql, 30, 247, int32_t, (char* name, void* context), (name, context))             \
  /* token scans */                                                                                \
  QOR_SERVICE(yxatoki, 30, 248, int32_t, (void* source, void** scan), (source, scan))              \
  QOR_SERVICE(yxatokt, 30, 249, int32_t, (void* scan), (scan))                                     \
  QOR_SERVICE(yxatok, 30, 250, int32_t, (void* scan, ::qor::HostToken* token), (scan, token))      \
  /* registry */                                                                                   \
  QOR_SERVICE(xaaopen, 30, 296, int32_t,                                                           \
              (void* session, void* parent, const char* path, int32_t path_len, void** key),       \
              (session, parent, path, path_len, key))                                              \
  QOR_SERVICE(xaaclos, 30, 298, int32_t, (void* session, void* key), (session, key))               \
  QOR_SERVICE(xaaekey, 30, 300, int32_t,                                                           \
              (void* session, void* key, int32_t index, char* name, int32_t* name_len),            \
              (session, key, index, name, name_len))                                               \
  QOR_SERVICE(xaaqkey, 30, 301, int32_t,                                                           \
              (void* session, void* key, ::qor::RegistryKeyInfo* info), (session, key, info))      \
  QOR_SERVICE(xaaqval, 30, 302, int32_t,                                                           \
              (void* session, void* key, const char* name, int32_t name_len, int32_t* type,        \
               char* value, int32_t* value_len),                                                   \
              (session, key, name, name_len, type, value, value_len))                              \
  /* option token lists */                                                                         \
  QOR_SERVICE(xttpsh, 31, 20, int32_t, (void* list, const char* token, int32_t length),            \
              (list, token, length))                                                               \
  QOR_SERVICE(xttpshi, 31, 22, int32_t, (void* list), (list))                                      \
  QOR_SERVICE(xtrakcp, 31, 26, void*, (void* session), (session))                                  \
  QOR_SERVICE(xtrakdp, 31, 27, int32_t, (void* list), (list))                                      \
  QOR_SERVICE(xttknx, 31, 35, int32_t, (void* list, int32_t a, int32_t b, int32_t c),              \
              (list, a, b, c))                                                                     \
  /* sockets */                                                                                    \
  QOR_SERVICE(wqsclos, 443, 4, int32_t, (int32_t socket), (socket))                                \
  QOR_SERVICE(wqsconn, 443, 5, int32_t,                                                            \
              (int32_t socket, const char* server, int32_t server_len, int32_t a, int32_t b,       \
               int32_t port),                                                                      \
              (socket, server, server_len, a, b, port))                                            \
  QOR_SERVICE(wqsfmsk, 443, 11, int32_t, (int32_t* list), (list))                                  \
  QOR_SERVICE(wqsgmsk, 443, 14, int32_t, (int32_t* count, int32_t** list), (count, list))          \
  QOR_SERVICE(wqshost, 443, 19, int32_t, (char* buffer, int32_t size), (buffer, size))             \
  QOR_SERVICE(wqsrecv, 443, 23, int32_t,                                                           \
              (int32_t socket, char* buffer, int32_t* length, int32_t flags),                      \
              (socket, buffer, length, flags))                                                     \
  QOR_SERVICE(wqsrsoc, 443, 24, int32_t, (int32_t socket, ::qor::EventBlock* event),               \
              (socket, event))                                                                     \
  QOR_SERVICE(wqssend, 443, 25, int32_t,                                                           \
              (int32_t socket, const char* bytes, int32_t n, int32_t flags),                       \
              (socket, bytes, n, flags))                                                           \
  QOR_SERVICE(wqssock, 443, 26, int32_t,                                                           \
              (int32_t domain, uint32_t type, int32_t protocol, void* context, int32_t* socket),   \
              (domain, type, protocol, context, socket))                                           \
  QOR_SERVICE(wqsureg, 443, 29, int32_t, (int32_t socket), (socket))                              \
  /* the local end of a connection, unique message identifiers */                                 \
  QOR_SERVICE(wqslocal, 443, 60, int32_t, (int32_t socket, char* buffer, int32_t size),            \
              (socket, buffer, size))                                                              \
  QOR_SERVICE(wzuniqid, 0, 360, int32_t, (char* buffer, int32_t size), (buffer, size))             \
  /* dialogue phases and their time-outs (phase: a DialoguePhase) */                               \
  QOR_SERVICE(wqsphase, 443, 40, int32_t, (int32_t socket, int32_t phase), (socket, phase))        \
  /* the secret of a login from the host's own sources (a command, the netrc file) */              \
  QOR_SERVICE(hx_login_secret, 1, 60, int32_t,                                                     \
              (const char* server, int32_t server_len, const char* login, int32_t login_len,       \
               char* secret, int32_t* secret_len),                                                 \
              (server, server_len, login, login_len, secret, secret_len))                \
  /* TLS on a connected socket: start it (server name; verify 1 or 0; a CA file and a SHA-256 */   \
  /* pin, each empty for none), and describe what was negotiated */                               \
  QOR_SERVICE(wqstls, 443, 41, int32_t,                                                            \
              (int32_t socket, const char* server, int32_t server_len, int32_t verify,             \
               const char* ca_file, int32_t ca_file_len, const char* fingerprint,                  \
               int32_t fingerprint_len),                                                           \
              (socket, server, server_len, verify, ca_file, ca_file_len, fingerprint,              \
               fingerprint_len))                                                                   \
  QOR_SERVICE(wqstlsq, 443, 42, int32_t, (int32_t socket, char* text, int32_t* text_len),          \
              (socket, text, text_len))
// clang-format on
