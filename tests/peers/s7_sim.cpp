// s7_sim: a small S7 server (S7comm on ISO-on-TCP) for the tests of our S7
// client, written from the protocol's public description. It shares no code
// with the client, so that one misreading of the protocol cannot hide on
// both sides; frames it writes are checked against other programs.
//
// It serves data blocks, inputs, outputs and markers, the CPU's module name
// and run state, and can refuse, delay and cut. One line on stdout per event
// ("setup req=480 pdu=480", "readvar n=2 DB1@4+38 M@10+2", ...); the first
// line is "port N".
//
//   s7_sim [--port N] [--pdu-max N] [--db N:SIZE]... [--m SIZE] [--i SIZE]
//          [--q SIZE] [--set AREA@OFFSET=HEX]... [--cpu NAME] [--state run|stop]
//          [--called-tsap HEX] [--setup-error HEX] [--close-after-setup]
//          [--silent] [--header-error HEX] [--mute-vars] [--short-item]
//          [--malformed] [--cut-in K] [--cut-out K] [--delay-ms N]
//          [--szl 011c|001c] [--stale-first]
//
//   --cut-in K     close a connection once it has received K bytes
//   --cut-out K    close a connection once it has sent K bytes (the answer
//                  that crosses K is cut there)
//   --stale-first  before the first answer to a Read Var, send an answer
//                  that carries another PDU reference
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Options {
  int port = 0;
  int pdu_max = 960;
  std::string cpu = "CPU 1214C DC/DC/DC";
  bool run = true;
  int called_tsap = -1;
  int setup_error = 0;
  bool close_after_setup = false;
  bool silent = false;
  int header_error = 0;
  bool mute_vars = false;
  bool short_item = false;
  bool malformed = false;
  long cut_in = -1;
  long cut_out = -1;
  int delay_ms = 0;
  std::string szl = "011c";
  bool stale_first = false;
} opt;

std::mutex mem_lock;
std::map<int, Bytes> dbs;             // DB number -> bytes
std::map<std::uint8_t, Bytes> areas;  // area code -> bytes (M 0x83, I 0x81, Q 0x82)

void log_line(const std::string& s) {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

std::string area_name(std::uint8_t area, int db) {
  switch (area) {
    case 0x84:
      return "DB" + std::to_string(db);
    case 0x83:
      return "M";
    case 0x81:
      return "I";
    case 0x82:
      return "Q";
    default:
      return "?" + std::to_string(area);
  }
}

Bytes* memory(std::uint8_t area, int db) {
  if (area == 0x84) {
    auto it = dbs.find(db);
    return it == dbs.end() ? nullptr : &it->second;
  }
  auto it = areas.find(area);
  return it == areas.end() ? nullptr : &it->second;
}

std::string hexs(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

int be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

void put_be16(Bytes& b, int v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

struct Conn {
  int fd;
  long received = 0;
  long sent = 0;
  int pdu = 0;
  bool stale_sent = false;
  bool cut = false;

  bool read_exact(std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      std::size_t want = n - got;
      if (opt.cut_in >= 0) {
        if (received >= opt.cut_in) return false;
        want = std::min<std::size_t>(want, static_cast<std::size_t>(opt.cut_in - received));
      }
      ssize_t r = ::recv(fd, p + got, want, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
      received += r;
    }
    return true;
  }

  void send_all(const Bytes& b) {
    std::size_t n = b.size();
    if (opt.cut_out >= 0 && sent + static_cast<long>(n) > opt.cut_out) {
      n = static_cast<std::size_t>(std::max(0L, opt.cut_out - sent));
      cut = true;
    }
    std::size_t off = 0;
    while (off < n) {
      ssize_t w = ::send(fd, b.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) {
        cut = true;
        return;
      }
      off += static_cast<std::size_t>(w);
    }
    sent += static_cast<long>(n);
  }

  // TPKT + COTP DT + S7 PDU.
  void send_pdu(const Bytes& pdu) {
    Bytes f{0x03, 0x00};
    put_be16(f, static_cast<int>(pdu.size() + 7));
    f.insert(f.end(), {0x02, 0xF0, 0x80});
    f.insert(f.end(), pdu.begin(), pdu.end());
    send_all(f);
  }
};

// Ack-data header: 32 03 0000 ref plen dlen err_class err_code.
Bytes ack_header(int rosctr, int ref, std::size_t plen, std::size_t dlen, int error) {
  Bytes h{0x32, static_cast<std::uint8_t>(rosctr), 0x00, 0x00};
  put_be16(h, ref);
  put_be16(h, static_cast<int>(plen));
  put_be16(h, static_cast<int>(dlen));
  if (rosctr == 2 || rosctr == 3) put_be16(h, error);
  return h;
}

Bytes error_answer(int ref, int error) { return ack_header(2, ref, 0, 0, error); }

void handle_setup(Conn& c, int ref, const std::uint8_t* param, std::size_t plen) {
  if (plen < 8) return;
  const int req = be16(param + 6);
  if (opt.setup_error != 0) {
    log_line("setup refused req=" + std::to_string(req));
    c.send_pdu(error_answer(ref, opt.setup_error));
    return;
  }
  c.pdu = std::min(req, opt.pdu_max);
  log_line("setup req=" + std::to_string(req) + " pdu=" + std::to_string(c.pdu));
  Bytes a = ack_header(3, ref, 8, 0, 0);
  a.insert(a.end(), {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01});
  put_be16(a, c.pdu);
  c.send_pdu(a);
}

void handle_read(Conn& c, int ref, const std::uint8_t* param, std::size_t plen) {
  const int n = plen >= 2 ? param[1] : 0;
  if (plen < 2 + 12 * static_cast<std::size_t>(n) || n == 0) {
    c.send_pdu(error_answer(ref, 0x8104));
    return;
  }
  std::string line = "readvar n=" + std::to_string(n);
  Bytes data;
  std::size_t answer = 14;
  {
    std::lock_guard<std::mutex> g(mem_lock);
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* it = param + 2 + 12 * i;
      const int count = be16(it + 4);
      const int db = be16(it + 6);
      const std::uint8_t area = it[8];
      const int start = ((it[9] << 16) | (it[10] << 8) | it[11]) >> 3;
      line += " " + area_name(area, db) + "@" + std::to_string(start) + "+" + std::to_string(count);
      Bytes* mem = memory(area, db);
      std::uint8_t rc = 0xFF;
      if (mem == nullptr)
        rc = 0x0A;
      else if (static_cast<std::size_t>(start) + count > mem->size())
        rc = 0x05;
      if (rc != 0xFF) {
        // As CPUs send it: a refused item with a length field that is not 0.
        data.insert(data.end(), {rc, 0x00, 0x00, 0x04});
        answer += 4;
        continue;
      }
      int len = count;
      if (opt.short_item && len > 1) len -= 1;
      data.insert(data.end(), {0xFF, 0x04});
      put_be16(data, len * 8);
      data.insert(data.end(), mem->begin() + start, mem->begin() + start + len);
      if ((len & 1) && i + 1 < n) data.push_back(0x00);
      answer += 4 + len + (len & 1);
    }
  }
  log_line(line);
  if (12 + plen > static_cast<std::size_t>(c.pdu) || answer > static_cast<std::size_t>(c.pdu)) {
    log_line("overpdu");
    c.send_pdu(error_answer(ref, 0x8500));
    return;
  }
  if (opt.header_error != 0) {
    c.send_pdu(error_answer(ref, opt.header_error));
    return;
  }
  if (opt.mute_vars) return;
  if (opt.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.delay_ms));
  if (opt.malformed) {
    // Lengths that promise more than the frame holds.
    Bytes a = ack_header(3, ref, 2, data.size() + 40, 0);
    a.insert(a.end(), {0x04, static_cast<std::uint8_t>(n)});
    a.insert(a.end(), data.begin(), data.end());
    c.send_pdu(a);
    return;
  }
  Bytes a = ack_header(3, ref, 2, data.size(), 0);
  a.insert(a.end(), {0x04, static_cast<std::uint8_t>(n)});
  a.insert(a.end(), data.begin(), data.end());
  if (opt.stale_first && !c.stale_sent) {
    c.stale_sent = true;
    Bytes stale = a;
    stale[4] ^= 0x5A;  // another job's reference
    for (std::size_t k = 14; k < stale.size(); ++k) stale[k] = 0xEE;
    c.send_pdu(stale);
  }
  c.send_pdu(a);
}

void handle_write(Conn& c, int ref, const std::uint8_t* param, std::size_t plen,
                  const std::uint8_t* data, std::size_t dlen) {
  if (plen < 14 || param[1] != 1 || dlen < 4) {
    c.send_pdu(error_answer(ref, 0x8104));
    return;
  }
  const std::uint8_t* it = param + 2;
  const std::uint8_t ts = it[3];
  const int db = be16(it + 6);
  const std::uint8_t area = it[8];
  const int addr = (it[9] << 16) | (it[10] << 8) | it[11];
  const int bits = be16(data + 2);
  const std::size_t n = ts == 0x01 ? 1 : static_cast<std::size_t>(bits / 8);
  if (dlen < 4 + n) {
    c.send_pdu(error_answer(ref, 0x8104));
    return;
  }
  const std::uint8_t* payload = data + 4;
  const bool bit = ts == 0x01;
  const int start = bit ? addr : addr >> 3;
  log_line(std::string("writevar ") + (bit ? "bit " : "byte ") + area_name(area, db) + "@" +
           std::to_string(start) + " " + hexs(payload, n));
  if (12 + plen + dlen > static_cast<std::size_t>(c.pdu)) {
    log_line("overpdu");
    c.send_pdu(error_answer(ref, 0x8500));
    return;
  }
  if (opt.header_error != 0) {
    c.send_pdu(error_answer(ref, opt.header_error));
    return;
  }
  if (opt.mute_vars) return;
  if (opt.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.delay_ms));
  std::uint8_t rc = 0xFF;
  {
    std::lock_guard<std::mutex> g(mem_lock);
    Bytes* mem = memory(area, db);
    const std::size_t last_byte = bit ? static_cast<std::size_t>(addr >> 3) : start + n - 1;
    if (mem == nullptr)
      rc = 0x0A;
    else if (last_byte >= mem->size())
      rc = 0x05;
    else if (bit) {
      std::uint8_t& b = (*mem)[static_cast<std::size_t>(addr >> 3)];
      const int mask = 1 << (addr & 7);
      b = static_cast<std::uint8_t>((payload[0] & 1) ? (b | mask) : (b & ~mask));
    } else {
      std::memcpy(mem->data() + start, payload, n);
    }
  }
  Bytes a = ack_header(3, ref, 2, 1, 0);
  a.insert(a.end(), {0x05, 0x01, rc});
  c.send_pdu(a);
}

Bytes szl_record_name(int index, const std::string& text) {
  Bytes r;
  put_be16(r, index);
  for (std::size_t i = 0; i < 32; ++i)
    r.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0x20);
  return r;
}

void handle_userdata(Conn& c, int ref, const std::uint8_t* param, std::size_t plen,
                     const std::uint8_t* data, std::size_t dlen) {
  if (plen < 8 || dlen < 8 || param[6] != 0x01) return;
  const int id = be16(data + 4);
  const int index = be16(data + 6);
  char buf[64];
  std::snprintf(buf, sizeof buf, "szl %04x/%04x", id, index);
  log_line(buf);
  std::vector<Bytes> records;
  int reclen = 0;
  if (id == 0x011C && opt.szl == "011c" && index == 0x0007) {
    records.push_back(szl_record_name(7, opt.cpu));
    reclen = 34;
  } else if (id == 0x001C) {
    records.push_back(szl_record_name(1, "S7 sim"));
    records.push_back(szl_record_name(2, "CPU"));
    records.push_back(szl_record_name(7, opt.cpu));
    reclen = 34;
  } else if (id == 0x0424) {
    Bytes r(20, 0x00);
    r[0] = 0x51;
    r[1] = 0x03;
    r[2] = 0xFF;
    r[3] = opt.run ? 0x08 : 0x03;
    records.push_back(r);
    reclen = 20;
  }
  Bytes p{0x00, 0x01, 0x12, 0x08, 0x12, 0x84, 0x01, 0x01, 0x00, 0x00};
  Bytes d;
  if (records.empty()) {
    put_be16(p, 0xD401);  // object does not exist
    d = {0x0A, 0x00, 0x00, 0x00};
  } else {
    put_be16(p, 0x0000);
    d = {0xFF, 0x09};
    put_be16(d, static_cast<int>(8 + records.size() * reclen));
    put_be16(d, id);
    put_be16(d, index);
    put_be16(d, reclen);
    put_be16(d, static_cast<int>(records.size()));
    for (const auto& r : records) d.insert(d.end(), r.begin(), r.end());
  }
  Bytes a = ack_header(7, ref, p.size(), d.size(), 0);
  a.insert(a.end(), p.begin(), p.end());
  a.insert(a.end(), d.begin(), d.end());
  c.send_pdu(a);
}

void serve(int fd) {
  Conn c{fd};
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  log_line("accept");
  bool setup_done = false;
  for (;;) {
    std::uint8_t head[4];
    if (!c.read_exact(head, 4)) break;
    const int len = be16(head + 2);
    if (head[0] != 3 || len < 7 || len > 4096) {
      log_line("bad tpkt");
      break;
    }
    Bytes f(static_cast<std::size_t>(len - 4));
    if (!c.read_exact(f.data(), f.size())) break;
    if (opt.silent) continue;
    const std::uint8_t li = f[0];
    if (li + 1u > f.size()) break;
    const std::uint8_t type = f[1] & 0xF0;
    if (type == 0xE0) {
      // Connection request: fixed part of 6 bytes, then parameters.
      int calling = -1, called = -1;
      for (std::size_t i = 7; i + 1 < li + 1u;) {
        const std::uint8_t code = f[i], plen = f[i + 1];
        if (i + 2 + plen > li + 1u) break;
        if (plen == 2 && code == 0xC1) calling = be16(&f[i + 2]);
        if (plen == 2 && code == 0xC2) called = be16(&f[i + 2]);
        i += 2 + plen;
      }
      char buf[64];
      if (opt.called_tsap >= 0 && called != opt.called_tsap) {
        std::snprintf(buf, sizeof buf, "cotp refused called=%04x", called & 0xFFFF);
        log_line(buf);
        c.send_all({0x03, 0x00, 0x00, 0x0B, 0x06, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00});
        break;
      }
      std::snprintf(buf, sizeof buf, "cotp calling=%04x called=%04x", calling & 0xFFFF,
                    called & 0xFFFF);
      log_line(buf);
      Bytes cc{0x03, 0x00, 0x00, 0x16, 0x11, 0xD0, 0x00, 0x01,
               0x00, 0x01, 0x00, 0xC0, 0x01, 0x0A, 0xC1, 0x02};
      put_be16(cc, calling);
      cc.insert(cc.end(), {0xC2, 0x02});
      put_be16(cc, called);
      c.send_all(cc);
    } else if (type == 0xF0) {
      const std::uint8_t* pdu = f.data() + 1 + li;
      const std::size_t n = f.size() - 1 - li;
      if (n < 10 || pdu[0] != 0x32) {
        log_line("bad pdu");
        break;
      }
      const int rosctr = pdu[1];
      const int ref = be16(pdu + 4);
      const std::size_t plen = static_cast<std::size_t>(be16(pdu + 6));
      const std::size_t dlen = static_cast<std::size_t>(be16(pdu + 8));
      if (10 + plen + dlen > n || plen == 0) {
        log_line("bad pdu");
        break;
      }
      const std::uint8_t* param = pdu + 10;
      const std::uint8_t* data = param + plen;
      if (rosctr == 1 && param[0] == 0xF0) {
        handle_setup(c, ref, param, plen);
        if (opt.setup_error == 0) setup_done = true;
        if (opt.close_after_setup) {
          log_line("close after setup");
          break;
        }
      } else if (!setup_done) {
        log_line("job before setup");
        break;
      } else if (rosctr == 1 && param[0] == 0x04) {
        handle_read(c, ref, param, plen);
      } else if (rosctr == 1 && param[0] == 0x05) {
        handle_write(c, ref, param, plen, data, dlen);
      } else if (rosctr == 7) {
        handle_userdata(c, ref, param, plen, data, dlen);
      } else {
        c.send_pdu(error_answer(ref, 0x8104));
      }
    }
    if (c.cut) break;
  }
  ::close(fd);
  log_line("close");
}

std::uint8_t hexbyte(const std::string& s, std::size_t i) {
  return static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16));
}

void set_bytes(const std::string& spec) {
  // AREA@OFFSET=HEX with AREA DBn, M, I or Q.
  const auto at = spec.find('@'), eq = spec.find('=');
  if (at == std::string::npos || eq == std::string::npos) throw std::runtime_error("--set " + spec);
  const std::string area = spec.substr(0, at);
  const int off = std::stoi(spec.substr(at + 1, eq - at - 1));
  const std::string hx = spec.substr(eq + 1);
  Bytes* mem = nullptr;
  if (area.rfind("DB", 0) == 0)
    mem = memory(0x84, std::stoi(area.substr(2)));
  else if (area == "M")
    mem = memory(0x83, 0);
  else if (area == "I")
    mem = memory(0x81, 0);
  else if (area == "Q")
    mem = memory(0x82, 0);
  if (mem == nullptr || off + hx.size() / 2 > mem->size())
    throw std::runtime_error("--set " + spec);
  for (std::size_t i = 0; i + 1 < hx.size(); i += 2)
    (*mem)[static_cast<std::size_t>(off) + i / 2] = hexbyte(hx, i);
}

}  // namespace

int main(int argc, char** argv) {
  areas[0x83] = Bytes(256, 0);
  areas[0x81] = Bytes(256, 0);
  areas[0x82] = Bytes(256, 0);
  std::vector<std::string> sets;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
        return argv[++i];
      };
      if (a == "--port")
        opt.port = std::stoi(next());
      else if (a == "--pdu-max")
        opt.pdu_max = std::stoi(next());
      else if (a == "--db") {
        const std::string v = next();
        const auto colon = v.find(':');
        dbs[std::stoi(v.substr(0, colon))] =
            Bytes(static_cast<std::size_t>(std::stoi(v.substr(colon + 1))), 0);
      } else if (a == "--m")
        areas[0x83] = Bytes(static_cast<std::size_t>(std::stoi(next())), 0);
      else if (a == "--i")
        areas[0x81] = Bytes(static_cast<std::size_t>(std::stoi(next())), 0);
      else if (a == "--q")
        areas[0x82] = Bytes(static_cast<std::size_t>(std::stoi(next())), 0);
      else if (a == "--set")
        sets.push_back(next());
      else if (a == "--cpu")
        opt.cpu = next();
      else if (a == "--state")
        opt.run = next() == "run";
      else if (a == "--called-tsap")
        opt.called_tsap = std::stoi(next(), nullptr, 16);
      else if (a == "--setup-error")
        opt.setup_error = std::stoi(next(), nullptr, 16);
      else if (a == "--close-after-setup")
        opt.close_after_setup = true;
      else if (a == "--silent")
        opt.silent = true;
      else if (a == "--header-error")
        opt.header_error = std::stoi(next(), nullptr, 16);
      else if (a == "--mute-vars")
        opt.mute_vars = true;
      else if (a == "--short-item")
        opt.short_item = true;
      else if (a == "--malformed")
        opt.malformed = true;
      else if (a == "--cut-in")
        opt.cut_in = std::stol(next());
      else if (a == "--cut-out")
        opt.cut_out = std::stol(next());
      else if (a == "--delay-ms")
        opt.delay_ms = std::stoi(next());
      else if (a == "--szl")
        opt.szl = next();
      else if (a == "--stale-first")
        opt.stale_first = true;
      else
        throw std::runtime_error("unknown option " + a);
    }
    for (const auto& s : sets) set_bytes(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "s7_sim: %s\n", e.what());
    return 2;
  }

  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(opt.port));
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0) {
    std::perror("s7_sim: bind");
    return 1;
  }
  socklen_t alen = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &alen);
  log_line("port " + std::to_string(ntohs(addr.sin_port)));
  for (;;) {
    const int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
