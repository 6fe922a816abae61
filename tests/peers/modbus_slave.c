/*
 * A Modbus slave for the driver tests, built on libmodbus (written by
 * others), so that our client is checked against framing it did not write.
 *
 *   modbus_slave_peer --tcp PORT | --rtu DEVICE [--baud B] [--parity N|E|O]
 *       [--units 1,2] [--hr OFF=VAL,...] [--ir ...] [--coils ...] [--di ...]
 *       [--refuse OFF[:CODE]]... [--refuse-multi OFF]... [--short N]
 *       [--silent] [--delay-ms N] [--log FILE]
 *
 * Offsets are 0-based. --tcp 0 listens on a free port; the port is printed
 * as "PORT <n>" on standard output once the slave listens ("READY" for RTU).
 * --refuse answers exception CODE (default 2) to any request that covers
 * OFF; --refuse-multi answers exception 2 to reads of more than one item
 * that cover OFF; --short answers register reads with N registers fewer;
 * --silent answers nothing. Every request is logged as one line:
 *   t=<µs received> done=<µs answered> conn=<n> fc=3 unit=1 addr=0 n=6
 *   ... fc=16 unit=1 addr=10 regs=0x0000,0x3fc0   ... fc=5 ... val=on
 * The times are of CLOCK_MONOTONIC, so tests can check the pacing.
 */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_RULES 64
#define MAX_CLIENTS 32

struct rule {
  int offset;
  int code;
  int multi_only;
};

static struct rule rules[MAX_RULES];
static int n_rules = 0;
static int short_by = 0;
static int silent = 0;
static int delay_ms = 0;
static int units[256];
static FILE *logf = NULL;
static volatile sig_atomic_t stopping = 0;

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static void die(const char *what) {
  fprintf(stderr, "modbus_slave_peer: %s: %s\n", what, modbus_strerror(errno));
  exit(2);
}

static void fill(const char *text, modbus_mapping_t *m, char area) {
  char *copy = strdup(text);
  for (char *item = strtok(copy, ","); item; item = strtok(NULL, ",")) {
    char *eq = strchr(item, '=');
    if (!eq) continue;
    *eq = 0;
    long off = strtol(item, NULL, 0);
    long val = strtol(eq + 1, NULL, 0);
    if (off < 0 || off > 65535) continue;
    switch (area) {
      case 'h': m->tab_registers[off] = (uint16_t)val; break;
      case 'i': m->tab_input_registers[off] = (uint16_t)val; break;
      case 'c': m->tab_bits[off] = val ? 1 : 0; break;
      case 'd': m->tab_input_bits[off] = val ? 1 : 0; break;
    }
  }
  free(copy);
}

static uint16_t crc16(const uint8_t *p, int n) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
  }
  return crc;
}

/* The exception a rule gives this request, or 0. */
static int refusal(int fc, int addr, int count) {
  int is_read = fc >= 1 && fc <= 4;
  for (int i = 0; i < n_rules; ++i) {
    if (rules[i].offset < addr || rules[i].offset >= addr + count) continue;
    if (rules[i].multi_only && !(is_read && count > 1)) continue;
    return rules[i].code;
  }
  return 0;
}

static void log_request(long long t, long long done, int conn, const uint8_t *q, int hl, int len) {
  if (!logf) return;
  int unit = q[hl - 1];
  int fc = q[hl];
  int addr = (q[hl + 1] << 8) | q[hl + 2];
  int v = (q[hl + 3] << 8) | q[hl + 4];
  fprintf(logf, "t=%lld done=%lld conn=%d fc=%d unit=%d addr=%d", t, done, conn, fc, unit, addr);
  if (fc >= 1 && fc <= 4) {
    fprintf(logf, " n=%d", v);
  } else if (fc == 5) {
    fprintf(logf, " val=%s", v == 0xFF00 ? "on" : v == 0 ? "off" : "bad");
  } else if (fc == 6) {
    fprintf(logf, " val=0x%04x", v);
  } else if (fc == 16) {
    fprintf(logf, " regs=");
    for (int i = 0; i < v && hl + 6 + 2 * i + 1 < len; ++i)
      fprintf(logf, "%s0x%04x", i ? "," : "", (q[hl + 6 + 2 * i] << 8) | q[hl + 7 + 2 * i]);
  }
  fprintf(logf, "\n");
  fflush(logf);
}

/* A register read answered with `short_by` registers fewer than asked. */
static void send_short(modbus_t *ctx, int rtu, const uint8_t *q, int hl, modbus_mapping_t *m) {
  int fc = q[hl];
  int addr = (q[hl + 1] << 8) | q[hl + 2];
  int count = (q[hl + 3] << 8) | q[hl + 4];
  int n = count - short_by;
  if (n < 0) n = 0;
  uint8_t out[300];
  int k = 0;
  if (rtu) {
    out[k++] = q[0];
  } else {
    out[k++] = q[0];
    out[k++] = q[1];
    out[k++] = 0;
    out[k++] = 0;
    out[k++] = 0;
    out[k++] = (uint8_t)(3 + 2 * n);
    out[k++] = q[6];
  }
  out[k++] = (uint8_t)fc;
  out[k++] = (uint8_t)(2 * n);
  uint16_t *tab = fc == 3 ? m->tab_registers : m->tab_input_registers;
  for (int i = 0; i < n; ++i) {
    out[k++] = (uint8_t)(tab[addr + i] >> 8);
    out[k++] = (uint8_t)(tab[addr + i] & 0xFF);
  }
  if (rtu) {
    uint16_t crc = crc16(out, k);
    out[k++] = (uint8_t)(crc & 0xFF);
    out[k++] = (uint8_t)(crc >> 8);
  }
  if (write(modbus_get_socket(ctx), out, (size_t)k) != k) perror("write");
}

static void serve(modbus_t *ctx, int rtu, int conn, const uint8_t *q, int len, modbus_mapping_t *m) {
  long long t = now_us();
  int hl = modbus_get_header_length(ctx);
  if (len < hl + 5) return;
  int fc = q[hl];
  int addr = (q[hl + 1] << 8) | q[hl + 2];
  int count = (fc >= 1 && fc <= 4) || fc == 16 ? (q[hl + 3] << 8) | q[hl + 4] : 1;
  if (delay_ms > 0) usleep((useconds_t)delay_ms * 1000);
  /* Logged before the answer leaves, so a test that has the answer finds
   * the line: "done" is when the answer is sent. */
  log_request(t, now_us(), conn, q, hl, len);
  if (!silent) {
    if (rtu) modbus_set_slave(ctx, q[0]);
    int code = refusal(fc, addr, count);
    if (code) {
      modbus_reply_exception(ctx, q, code);
    } else if (short_by > 0 && (fc == 3 || fc == 4)) {
      send_short(ctx, rtu, q, hl, m);
    } else {
      modbus_reply(ctx, q, len, m);
    }
  }
}

/* RTU requests are read whole by their length, then checked by their CRC;
 * libmodbus answers them. Its own receive filters on one slave id, and a
 * serial line here carries several. */
static int rtu_request_length(const uint8_t *b, int have) {
  if (have < 2) return 0;
  int fc = b[1];
  if (fc >= 1 && fc <= 6) return 8;
  if (fc == 16) return have < 7 ? 0 : 9 + b[6];
  return -1;
}

static void run_rtu(modbus_t *ctx, modbus_mapping_t *m) {
  int fd = modbus_get_socket(ctx);
  uint8_t buf[512];
  int have = 0;
  while (!stopping) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    struct timeval tv = {0, 100000};
    int r = select(fd + 1, &rd, NULL, NULL, &tv);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      have = 0; /* a silence ends any partial frame */
      continue;
    }
    ssize_t n = read(fd, buf + have, sizeof buf - (size_t)have);
    if (n <= 0) continue;
    have += (int)n;
    for (;;) {
      int want = rtu_request_length(buf, have);
      if (want < 0) {
        have = 0;
        break;
      }
      if (want == 0 || have < want) break;
      uint16_t crc = crc16(buf, want - 2);
      int ok = buf[want - 2] == (crc & 0xFF) && buf[want - 1] == (crc >> 8);
      if (ok && (units[buf[0]] || buf[0] == 0)) serve(ctx, 1, 1, buf, want, m);
      memmove(buf, buf + want, (size_t)(have - want));
      have -= want;
    }
  }
}

static void run_tcp(modbus_t *ctx, int server, modbus_mapping_t *m) {
  int clients[MAX_CLIENTS];
  int ids[MAX_CLIENTS];
  int n_clients = 0;
  int next_id = 1;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!stopping) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(server, &rd);
    int top = server;
    for (int i = 0; i < n_clients; ++i) {
      FD_SET(clients[i], &rd);
      if (clients[i] > top) top = clients[i];
    }
    struct timeval tv = {0, 100000};
    int r = select(top + 1, &rd, NULL, NULL, &tv);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    if (FD_ISSET(server, &rd)) {
      int fd = accept(server, NULL, NULL);
      if (fd >= 0) {
        if (n_clients < MAX_CLIENTS) {
          clients[n_clients] = fd;
          ids[n_clients++] = next_id++;
        } else {
          close(fd);
        }
      }
    }
    for (int i = 0; i < n_clients; ++i) {
      if (!FD_ISSET(clients[i], &rd)) continue;
      modbus_set_socket(ctx, clients[i]);
      int len = modbus_receive(ctx, query);
      if (len > 0) {
        serve(ctx, 0, ids[i], query, len, m);
      } else if (len < 0) {
        close(clients[i]);
        clients[i] = clients[n_clients - 1];
        ids[i] = ids[n_clients - 1];
        --n_clients;
        --i;
      }
    }
  }
}

int main(int argc, char **argv) {
  const char *tcp_port = NULL, *rtu_dev = NULL, *log_path = NULL;
  int baud = 19200;
  char parity = 'N';
  const char *fills[4] = {NULL, NULL, NULL, NULL};
  memset(units, 0, sizeof units);
  int any_unit = 0;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(a, "--silent")) { silent = 1; continue; }
    if (!v) { fprintf(stderr, "modbus_slave_peer: %s needs a value\n", a); return 2; }
    ++i;
    if (!strcmp(a, "--tcp")) tcp_port = v;
    else if (!strcmp(a, "--rtu")) rtu_dev = v;
    else if (!strcmp(a, "--baud")) baud = atoi(v);
    else if (!strcmp(a, "--parity")) parity = v[0];
    else if (!strcmp(a, "--log")) log_path = v;
    else if (!strcmp(a, "--hr")) fills[0] = v;
    else if (!strcmp(a, "--ir")) fills[1] = v;
    else if (!strcmp(a, "--coils")) fills[2] = v;
    else if (!strcmp(a, "--di")) fills[3] = v;
    else if (!strcmp(a, "--short")) short_by = atoi(v);
    else if (!strcmp(a, "--delay-ms")) delay_ms = atoi(v);
    else if (!strcmp(a, "--units")) {
      char *copy = strdup(v);
      for (char *u = strtok(copy, ","); u; u = strtok(NULL, ",")) {
        int id = atoi(u);
        if (id >= 0 && id < 256) units[id] = 1, any_unit = 1;
      }
      free(copy);
    } else if (!strcmp(a, "--refuse") || !strcmp(a, "--refuse-multi")) {
      if (n_rules == MAX_RULES) return 2;
      rules[n_rules].offset = atoi(v);
      const char *colon = strchr(v, ':');
      rules[n_rules].code = colon ? atoi(colon + 1) : 2;
      rules[n_rules].multi_only = !strcmp(a, "--refuse-multi");
      ++n_rules;
    } else {
      fprintf(stderr, "modbus_slave_peer: unknown option %s\n", a);
      return 2;
    }
  }
  if (!any_unit) units[1] = 1;
  if (!tcp_port == !rtu_dev) {
    fprintf(stderr, "modbus_slave_peer: give --tcp PORT or --rtu DEVICE\n");
    return 2;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  if (log_path) {
    logf = fopen(log_path, "a");
    if (!logf) { perror(log_path); return 2; }
  }
  modbus_mapping_t *m = modbus_mapping_new(65536, 65536, 65536, 65536);
  if (!m) die("mapping");
  const char areas[4] = {'h', 'i', 'c', 'd'};
  for (int i = 0; i < 4; ++i)
    if (fills[i]) fill(fills[i], m, areas[i]);

  if (rtu_dev) {
    modbus_t *ctx = modbus_new_rtu(rtu_dev, baud, parity, 8, 1);
    if (!ctx) die("modbus_new_rtu");
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) == -1) die(rtu_dev);
    printf("READY\n");
    fflush(stdout);
    run_rtu(ctx, m);
    modbus_close(ctx);
    modbus_free(ctx);
  } else {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", atoi(tcp_port));
    if (!ctx) die("modbus_new_tcp");
    int server = modbus_tcp_listen(ctx, 8);
    if (server == -1) die("listen");
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    getsockname(server, (struct sockaddr *)&sa, &sl);
    printf("PORT %d\n", ntohs(sa.sin_port));
    fflush(stdout);
    run_tcp(ctx, server, m);
    close(server);
    modbus_free(ctx);
  }
  modbus_mapping_free(m);
  if (logf) fclose(logf);
  return 0;
}
