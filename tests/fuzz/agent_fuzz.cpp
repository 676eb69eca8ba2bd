// The phone agent's parsers under whatever a phone's tools, netd or the PC's connection might
// hand them. Byte 0 picks the parser, the rest is its input. Beside "no crash, no overread", each
// parser's promise: readings in their ranges, a pong that reads back as the ping it answers, a
// netd answer that lies inside what was read, an open request that is exactly as long as the
// phone said it needed, and a status line without raw control characters.
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/link/wire.h"
#include "fuzz/fuzz_support.h"
#include "phone/agent/control.h"
#include "phone/agent/dns.h"
#include "phone/agent/status.h"

using namespace nuvani;
using nuvani::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    switch (data[0] % 7) {
    case 0: {
        auto b = agent::parseBattery(text);
        check(!b.level || (*b.level >= 0 && *b.level <= 100), "battery level in 0..100");
        check(!b.tempC || (*b.tempC >= -40 && *b.tempC <= 150), "temperature in -40..150");
        break;
    }
    case 1: {
        agent::PhoneStatus s;
        s.signal = agent::parseTelephony(text);
        check(!s.signal.dbm || (*s.signal.dbm < 0 && *s.signal.dbm > -200), "dBm in -200..0");
        check(!s.signal.level || (*s.signal.level >= 0 && *s.signal.level <= 4), "level in 0..4");
        agent::applyProps(s, agent::parseGetprop(text));
        auto line = agent::statusLine(s);
        for (unsigned char c : line) check(c >= 0x20, "no raw control character in a status line");
        break;
    }
    case 2: {
        auto m = agent::parseControl(text);
        if (!m) break;
        check(!m->t.empty(), "a message has a type");
        std::optional<int> tune;
        auto a = agent::answerControl(*m, tune);
        check(!tune || (*tune >= agent::tuneMin && *tune <= agent::tuneMax), "tune clamped");
        if (a) {
            auto back = agent::parseControl(*a);
            check(back && back->t == "pong" && back->id == m->id, "a pong reads back with the ping's id");
        }
        break;
    }
    case 3: {
        auto r = agent::parseNetdReply(in);
        if (r.state == agent::NetdReply::State::Answer) {
            check(r.answer.data() == in.data() + 8 && r.answer.size() + 8 <= in.size(), "answer inside the reply");
            check(r.result >= 0 && r.result <= 0xfff, "an rcode");
        }
        break;
    }
    case 4: {
        // Literal addresses only, each as the text named it.
        for (auto& a : agent::parseDnsServers(text)) check(text.find(a.to_string()) != std::string_view::npos || a.is_v6(), "a named address");
        break;
    }
    case 5: {
        auto p = engine::parseOpen(in);
        if (p) check(engine::openNeeded(in) == in.size(), "a request is exactly as long as needed");
        auto need = engine::openNeeded(in);
        check(!need || *need <= engine::openRequestMax, "never more than the largest request");
        break;
    }
    case 6: {
        auto cmd = agent::resnsendCommand(in);
        check(cmd.size() == 13 + (in.size() + 2) / 3 * 4 + 1 && cmd.back() == '\0', "command length");
        break;
    }
    }
    return 0;
}
