/*
 * Puts a question or a message to the user through a graphical dialog program or as plain terminal
 * text. Both public calls first pick the means, then either run the program and wait for its exit
 * status or write to standard output; only the question reads an answer back. No choice is kept
 * between calls.
 */
#include "installer/dialogs.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/env_dirs.h"
#include "common/exec_lookup.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "installer/resources.h"
#include "installer/site_urls.h"

namespace corvane::installer {
namespace {

enum class Means { zenity, kdialog, terminal };

struct Choice {
    Means means = Means::terminal;
    std::string program;  // path found on PATH, for the dialog programs
};

// Made anew on every call: the environment may have changed in between.
Choice chooseMeans() {
    // Without a graphical session PATH is not searched at all; the default Choice returned at the
    // end stands for the terminal.
    if (hasGraphicalSession()) {
        if (auto zenity = exec::lookPath("zenity")) return {Means::zenity, std::move(*zenity)};
        if (auto kdialog = exec::lookPath("kdialog")) return {Means::kdialog, std::move(*kdialog)};
    }
    return {};
}

// True only when the program ran and exited with status 0.
bool runDialog(const std::string& program, std::vector<std::string> args) {
    const auto status = process::run(process::Command{program, std::move(args)});
    // A program that could not be run and one that exited with another status look the same to the
    // caller; for the question both mean no.
    return status && status->success();
}

// Unbuffered, so that the text is out before we block on the answer.
void writeOut(std::string_view data) {
    (void)files::writeAll(STDOUT_FILENO, {data.data(), data.size()}, "standard output");
}

std::string welcomeText() {
    std::string msg = "Instalar o Corvane Monitor ";
    msg += resources::installerVersion;
    msg += " neste computador?\n\n"
           "A instalação cria os atalhos, preserva seus dados existentes e configura a inicialização "
           "com o Linux para manter o monitoramento ativo.\n\n"
           "Termos: ";
    msg += termsURL();
    msg += "\nPrivacidade: ";
    msg += privacyURL();
    return msg;
}

std::string terminalWelcome() {
    // The parentheses matter: they give 56 equals signs, while braces would make the two
    // characters "8=", 56 being the code of '8'.
    const std::string rule(56, '=');
    std::string out = rule + "\n";
    out += "  Corvane Monitor · Instalador Oficial Linux v";
    out += resources::installerVersion;
    out += "\n" + rule + "\n";
    out += "A instalação configura o agente local, atalhos e inicialização automática.\n";
    out += "Termos de Uso: ";
    out += termsURL();
    out += "\nPolítica de Privacidade: ";
    out += privacyURL();
    out += "\n\nDeseja instalar o Corvane Monitor agora? [S/n]: ";
    return out;
}

// One line from standard input, its line feed included. Byte by byte, so
// that nothing after the line is taken from whoever reads next.
std::string readLine() {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // A signal can interrupt the blocking read before a byte arrives; that is not the end of
        // input, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line;  // end of input or a read error ends the line
        line.push_back(c);
        if (c == '\n') return line;
    }
}

// Trimming drops the line feed that readLine keeps, so a bare Enter becomes the empty answer, the
// default shown by the capital S in "[S/n]". An answer of " SIM" is reduced to "sim" and agrees;
// "n" or an unknown word declines.
bool meansYes(std::string_view line) {
    const std::string answer = text::toLower(text::trimSpace(line));
    return answer.empty() || answer == "s" || answer == "sim" || answer == "y" || answer == "yes";
}

}  // namespace

bool hasGraphicalSession() {
    return !text::isBlank(env::get("DISPLAY")) || !text::isBlank(env::get("WAYLAND_DISPLAY"));
}

bool showWelcome() {
    const std::string msg = welcomeText();
    const Choice choice = chooseMeans();
    switch (choice.means) {
        case Means::zenity:
            // zenity gets an option and its value joined in one argument, while kdialog below gets
            // them as separate arguments.
            return runDialog(choice.program, {"--question", "--title=Corvane Monitor",
                                              "--ok-label=Instalar agora", "--cancel-label=Agora não",
                                              "--width=460", "--text=" + msg});
        case Means::kdialog:
            return runDialog(choice.program, {"--title", "Corvane Monitor", "--yes-label", "Instalar agora",
                                              "--no-label", "Agora não", "--yesno", msg});
        case Means::terminal:
            break;
    }
    // Reached only by the terminal choice; a dialog that failed has already returned false above.
    writeOut(terminalWelcome());
    return meansYes(readLine());
}

void showNotice(std::string_view title, std::string_view content) {
    const Choice choice = chooseMeans();
    switch (choice.means) {
        case Means::zenity:
            (void)runDialog(choice.program, {"--info", "--title=" + std::string(title), "--width=420",
                                             "--text=" + std::string(content)});
            return;
        case Means::kdialog:
            (void)runDialog(choice.program,
                            {"--title", std::string(title), "--msgbox", std::string(content)});
            return;
        case Means::terminal:
            break;
    }
    // Unlike a dialog, which holds the call until it exits, this text is written without waiting
    // for the user.
    std::string out = "\n=== ";
    out += title;
    out += " ===\n";
    out += content;
    out += "\n";
    writeOut(out);
}

}  // namespace corvane::installer
