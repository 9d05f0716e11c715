/*
 * Builds the answer to one request as a list of byte pieces plus the way to end the exchange;
 * sending is left to the caller. Modes that ignore the request return first, from bytes built once
 * and shared by later answers. The others parse the request, take the reply from a profile and
 * then adjust its length, pace, delay or ending to the mode.
 */
#include "responses.h"

#include <cstdint>
#include <string>

#include "request.h"

namespace corvane::minersim {
namespace {

Bytes shared(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

Piece whole(Bytes data) {
    // Read before the move: braced initialisers run left to right, so data would already be empty
    // when the length was taken.
    const std::size_t length = data->size();
    return Piece{std::move(data), length, 1};
}

void addTerminator(Output& output, Terminator terminator) {
    static const Bytes nul = shared(std::string(1, '\0'));
    static const Bytes newline = shared("\n");
    if (terminator == Terminator::nul) output.pieces.push_back(whole(nul));
    if (terminator == Terminator::newline) output.pieces.push_back(whole(newline));
}

// Neither NUL (a reader waiting for the terminator must read it all) nor a
// byte that could open a JSON value at the start.
const Bytes& garbage() {
    static const Bytes bytes = [] {
        std::string text(garbageSize, '\0');
        std::uint64_t state = 0x9e3779b97f4a7c15ULL;
        // Each step of the generator yields eight bytes, taken from the lowest up. The start state
        // is fixed, so the bytes are the same in every run.
        for (std::size_t at = 0; at < text.size(); at += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            for (std::size_t i = 0; i < 8 && at + i < text.size(); ++i) {
                const char c = static_cast<char>(state >> (8 * i));
                text[at + i] = c == '\0' ? '\x7f' : c;
            }
        }
        text[0] = '\xff';
        return shared(std::move(text));
    }();
    return bytes;
}

// Elements go out in 64 KiB chunks: one send moves many of them.
void addHuge(Output& output) {
    static const Bytes head = shared(
        "{\"STATUS\":[{\"STATUS\":\"S\",\"When\":1700000000,\"Code\":70,\"Msg\":\"CGMiner stats\","
        "\"Description\":\"cgminer\"}],\"STATS\":[");
    static const std::string element = "{\"STATS\":0,\"ID\":\"HUGE0\",\"Elapsed\":1,\"Calls\":0},";
    static const Bytes chunk = [] {
        std::string text;
        while (text.size() + element.size() <= 64 * 1024) text += element;
        return shared(std::move(text));
    }();
    // Whole chunks that fit after the head. An element is 47 bytes, so a chunk holds 1394 of them
    // (65518 bytes) and goes out 800 times; only one copy is in memory.
    static const std::size_t count = (hugeSize - head->size()) / chunk->size();
    static const Bytes tail = [] {
        // The tail makes the total exactly hugeSize: 52428800 - 110 - 800 * 65518 leaves 14290
        // bytes, which is 304 elements and 2 spaces. The array is never closed, so a reader cannot
        // find the end of the JSON.
        const std::size_t size = hugeSize - head->size() - count * chunk->size();
        std::string text;
        while (text.size() + element.size() <= size) text += element;
        text.append(size - text.size(), ' ');
        return shared(std::move(text));
    }();
    output.pieces.push_back(whole(head));
    output.pieces.push_back(Piece{chunk, chunk->size(), count});
    output.pieces.push_back(whole(tail));
    output.ending = Ending::keepOpen;
}

const Bytes& nested() {
    static const Bytes bytes = [] {
        std::string text = "{\"STATS\":";
        // The outer object is one level, hence one bracket fewer than nestedDepth. The text is
        // well formed; only its depth is unusual.
        text.append(nestedDepth - 1, '[');
        text += '1';
        text.append(nestedDepth - 1, ']');
        text += '}';
        return shared(std::move(text));
    }();
    return bytes;
}

const Bytes& httpAnswer() {
    static const Bytes bytes = [] {
        const std::string body =
            "<html><head><title>400 Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>\n";
        return shared("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }();
    return bytes;
}

}  // namespace

Output respond(Miner& miner, const Behaviour& behaviour, std::string_view request) {
    Output output;
    switch (behaviour.mode) {
        case Mode::garbage:
            output.pieces.push_back(whole(garbage()));
            return output;
        case Mode::huge:
            addHuge(output);
            return output;
        case Mode::nested:
            output.pieces.push_back(whole(nested()));
            addTerminator(output, miner.profile->terminator());
            return output;
        case Mode::http:
            output.pieces.push_back(whole(httpAnswer()));
            return output;
        default:
            break;
    }

    // The count before this reply picks the profile: 0, 2, 4 use the miner's own, 1, 3, 5 the
    // alternate. The modes that returned above do not advance the count.
    const bool other = behaviour.mode == Mode::familySwitch && miner.alternate && miner.answered % 2 == 1;
    ++miner.answered;
    Profile& profile = other ? *miner.alternate : *miner.profile;
    const Request parsed = parseRequest(request);
    Bytes reply = parsed.commands.empty() ? shared(profile.errorReply(parsed.errorCode, parsed.errorMessage))
                                          : profile.reply(parsed.commands, behaviour.malformation);
    switch (behaviour.mode) {
        case Mode::neverClose:
            output.pieces.push_back(whole(std::move(reply)));
            output.ending = Ending::keepOpen;
            return output;
        case Mode::reset: {
            // Rounded up, so that a one-byte reply still sends its byte before the reset; 5 bytes
            // send 3.
            const std::size_t half = (reply->size() + 1) / 2;
            output.pieces.push_back(Piece{std::move(reply), half, 1});
            output.ending = Ending::reset;
            return output;
        }
        default:
            break;
    }
    output.pieces.push_back(whole(std::move(reply)));
    // Taken from the profile that answered, which under family-switch may be the alternate.
    addTerminator(output, profile.terminator());
    output.slow = behaviour.mode == Mode::slow;
    if (behaviour.mode == Mode::late) output.delay = behaviour.delay;
    // Where closing is what marks the end of a reply, keepOpen is ignored; the client would
    // otherwise wait for an end that never comes.
    if (profile.keepOpen() && profile.terminator() != Terminator::close) output.ending = Ending::keepOpen;
    return output;
}

}  // namespace corvane::minersim
