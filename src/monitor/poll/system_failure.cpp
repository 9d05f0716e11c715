/*
 * Turns an error code into an error whose text is a Portuguese reason, wrapping the original code
 * and the call's name beneath it as the cause.
 */
#include "monitor/poll/system_failure.h"

#include <cerrno>
#include <string>

namespace corvane::monitor::poll {
namespace {

std::string reason(std::error_code code) {
    // The cases below are errno values, so only categories that number errors that way may use
    // them. The same number elsewhere can mean something else, and falls through to the text that
    // quotes it.
    const bool errnoValue = code.category() == std::generic_category() || code.category() == std::system_category();
    if (errnoValue) {
        switch (code.value()) {
            case EMFILE: return "limite de arquivos abertos do programa atingido";
            case ENFILE: return "limite de arquivos abertos do sistema atingido";
            case ENOMEM:
            case ENOBUFS: return "memória insuficiente";
            case EAGAIN: return "recursos do sistema esgotados";
            case EACCES:
            case EPERM: return "permissão negada";
            default: break;
        }
    }
    return "erro do sistema (código " + std::to_string(code.value()) + ")";
}

}  // namespace

Error systemFailure(std::error_code code, std::string_view call) {
    return Error::wrap(reason(code), Error::fromCode(code, call));
}

Error systemFailure(int errnum, std::string_view call) {
    return systemFailure(std::error_code(errnum, std::generic_category()), call);
}

}  // namespace corvane::monitor::poll
