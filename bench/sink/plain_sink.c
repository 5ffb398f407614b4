/* qor_plain_sink: a second SMTP discard sink, written apart from qor_fast_sink and sharing no
 * code with it, so that no benchmark figure rests on one sink alone.
 *
 * It answers every command at once, reads the text of DATA in blocks of up to 1 MiB and looks in
 * each for CR LF "." CR LF with memmem (and in the last four bytes of the block before together
 * with the first four of this one, for a terminator that two blocks share); a message counts
 * only when its terminator arrives. A thread per session; the counters are atomic.
 *
 *   qor_plain_sink [PORT]     (0 or nothing: a free port; it listens on 127.0.0.1)
 *
 * It prints "ready PORT" once it listens. XSTAT answers "250 messages=M bytes=B sessions=S
 * bare_lf=0 aborted=A" (bytes: the DATA text before the final ". CR LF"). SIGTERM ends it. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BLOCK (1024 * 1024)

static atomic_ullong messages, bytes, sessions, aborted;

static int say(int fd, const char *text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = send(fd, text, n, MSG_NOSIGNAL);
    if (w <= 0) return -1;
    text += w;
    n -= (size_t)w;
  }
  return 0;
}

/* The DATA text: `have` bytes already read after the DATA line lie at block[0..have). Returns
 * the count of bytes after the terminator (moved to the front of block), or -1 if cut off. */
static ssize_t read_data(int fd, char *block, size_t have) {
  char tail[4] = {0, 0, '\r', '\n'}; /* the DATA line's end: a message may be empty */
  unsigned long long size = 0;
  for (;;) {
    char window[8];
    memcpy(window, tail, 4);
    memset(window + 4, 0, 4);
    memcpy(window + 4, block, have < 4 ? have : 4);
    char *end = memmem(window, 4 + (have < 4 ? have : 4), "\r\n.\r\n", 5);
    size_t used = 0;
    if (end != NULL) {
      used = (size_t)(end - window) + 5 - 4;
    } else if ((end = memmem(block, have, "\r\n.\r\n", 5)) != NULL) {
      used = (size_t)(end - block) + 5;
    }
    if (end != NULL) {
      atomic_fetch_add(&messages, 1);
      atomic_fetch_add(&bytes, size + used - 3);
      memmove(block, block + used, have - used);
      return (ssize_t)(have - used);
    }
    size += have;
    if (have >= 4) {
      memcpy(tail, block + have - 4, 4);
    } else {
      memmove(tail, tail + have, 4 - have);
      memcpy(tail + 4 - have, block, have);
    }
    ssize_t got = read(fd, block, BLOCK);
    if (got <= 0) return -1;
    have = (size_t)got;
  }
}

static void *serve(void *arg) {
  int fd = (int)(long)arg;
  char *block = malloc(BLOCK);
  size_t have = 0;
  atomic_fetch_add(&sessions, 1);
  if (block == NULL || say(fd, "220 qor-plain-sink ESMTP\r\n") != 0) goto done;
  for (;;) {
    char *lf = memchr(block, '\n', have);
    if (lf == NULL) {
      if (have == BLOCK) goto done; /* no command is that long */
      ssize_t got = read(fd, block + have, BLOCK - have);
      if (got <= 0) goto done;
      have += (size_t)got;
      continue;
    }
    size_t line = (size_t)(lf - block) + 1;
    char verb[5] = {0};
    for (int i = 0; i < 4 && i < (int)line; ++i) verb[i] = (char)(block[i] & ~0x20);
    memmove(block, block + line, have - line);
    have -= line;
    int rc;
    if (strcmp(verb, "DATA") == 0) {
      if (say(fd, "354 End data with <CR><LF>.<CR><LF>\r\n") != 0) goto done;
      ssize_t rest = read_data(fd, block, have);
      if (rest < 0) {
        atomic_fetch_add(&aborted, 1);
        goto done;
      }
      have = (size_t)rest;
      rc = say(fd, "250 2.0.0 Ok: discarded\r\n");
    } else if (strcmp(verb, "EHLO") == 0) {
      rc = say(fd, "250-qor-plain-sink\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
    } else if (strcmp(verb, "QUIT") == 0) {
      say(fd, "221 Bye\r\n");
      goto done;
    } else if (strcmp(verb, "XSTA") == 0) {
      char text[200];
      snprintf(text, sizeof text, "250 messages=%llu bytes=%llu sessions=%llu bare_lf=0 aborted=%llu\r\n",
               atomic_load(&messages), atomic_load(&bytes), atomic_load(&sessions),
               atomic_load(&aborted));
      rc = say(fd, text);
    } else {
      rc = say(fd, "250 Ok\r\n"); /* HELO, MAIL, RCPT, RSET, NOOP and the rest */
    }
    if (rc != 0) goto done;
  }
done:
  free(block);
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(argc > 1 ? atoi(argv[1]) : 0)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(server, (struct sockaddr *)&address, sizeof address) != 0 || listen(server, 64) != 0 ||
      getsockname(server, (struct sockaddr *)&address, &size) != 0) {
    perror("qor_plain_sink");
    return 1;
  }
  printf("ready %d\n", ntohs(address.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept(server, NULL, NULL);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pthread_t thread;
    if (pthread_create(&thread, NULL, serve, (void *)(long)fd) != 0) {
      close(fd);
      continue;
    }
    pthread_detach(thread);
  }
}
