/*
 * Runs the installation as a fixed sequence: check the payload, take the lock, stop running
 * copies, write the program files, set up automatic start, save the preference, create shortcuts
 * and clear the legacy installation. The first required step that fails ends it with an Error, and
 * what earlier steps did stays in place. The reporter hears of each stage before its work begins,
 * and of 100 only after every required step has succeeded.
 */
#include "installer/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/env_dirs.h"
#include "common/files.h"
#include "common/atomic_write.h"
#include "installer/desktop_shortcuts.h"
#include "installer/install_lock.h"
#include "installer/layout.h"
#include "installer/legacy_cleanup.h"
#include "installer/local_bin_links.h"
#include "installer/process_termination.h"
#include "installer/resources.h"
#include "installer/state_file.h"
#include "installer/systemd_service.h"
#include "system/startup.h"

namespace corvane::installer {
namespace {

// Copies the running installer to `target` as its uninstaller. Locating or
// opening our own file fails unwrapped; the write itself is wrapped.
Error writeUninstallerCopy(const std::string& target) {
    const auto self = env::selfExecutable();
    if (!self) return self.error();
    const int fd = ::open(self->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno(errno, "open " + *self);
    // The descriptor is closed before the result is looked at, so neither outcome leaks it.
    Error err = files::writeAtomicFromFile(target, fd, 0755);
    ::close(fd);
    if (err) return Error::wrap("falha ao registrar desinstalador: %w", err);
    return {};
}

}  // namespace

Error install(const ProgressReporter& report) {
    report(8, "Verificando os componentes do Corvane…");
    const auto appBytes = resources::readPayloadFile("payload/corvane-monitor");
    // Checked before anything is stopped or written, so an installer without a usable payload
    // leaves an existing installation as it was.
    if (!appBytes || appBytes->size() < kMinimumPayloadSize) {
        return Error::message("o instalador foi compilado sem o executavel do Corvane");
    }
    const std::string installDir = installedDirectory();

    report(20, "Preparando a pasta de instalação…");
    if (Error err = files::makeDirs(installDir, 0755)) return err;
    // The named variable lives until install returns, on errors too; an unnamed result would be
    // destroyed at the end of this statement.
    const InstallLock lock = lockInstallation(installDir);

    report(35, "Atualizando o aplicativo com segurança…");
    // Ended before the new file is written, since a process already running goes on with the
    // program it was started from.
    terminateProcessByName("corvane-monitor");
    terminateProcessByName("lumoret-monitor");
    if (Error err = files::writeAtomic(installedExecutable(), *appBytes, 0755)) {
        return Error::wrap("falha ao gravar aplicativo: %w", err);
    }
    if (const std::string_view logo = resources::uiLogo(); !logo.empty()) {
        (void)files::writeAtomic(installedIconPath(), logo, 0644);  // an install without icon still works
    }

    report(55, "Configurando o aplicativo…");
    const std::string uninstaller = installedUninstaller();
    if (Error err = writeUninstallerCopy(uninstaller)) return err;
    // Neither the links nor the systemd service below hand back a result that is looked at, so
    // they cannot stop the installation.
    ensureLocalBinLinks(installedExecutable(), uninstaller);
    if (Error err = system::EnsureStartWithSystem(true, installedExecutable())) {
        return Error::wrap("falha ao configurar inicializacao: %w", err);
    }
    configureSystemdUserService(installedExecutable());

    report(72, "Salvando as preferências do aplicativo…");
    // Saved only once automatic start has been set up, so a failure there does not leave a newly
    // saved preference behind.
    if (Error err = saveStartupPreference(true)) {
        return Error::wrap("falha ao salvar preferencia de inicializacao: %w", err);
    }

    report(84, "Criando seus atalhos…");
    if (Error err = createLinuxDesktopShortcuts()) {
        return Error::wrap("falha ao criar atalhos: %w", err);
    }
    // Comes after the last step that can fail, so a run that ends in an error never gets to this
    // removal.
    removeLegacyLinuxInstallation();

    report(100, "Tudo pronto. Finalizando a instalação…");
    return {};
}

}  // namespace corvane::installer
