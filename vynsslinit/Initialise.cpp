// The run: settings, directory, a look at the stored pair without the lock (a kept pair costs
// no write, not even the lock file), and only when it must be replaced the lock, a second
// look under it (another run may just have replaced it), and the replacement.
#include "vynsslinit/Initialise.h"

#include "vynsslinit/Clock.h"
#include "vynsslinit/Credentials.h"
#include "vynsslinit/Files.h"
#include "vynsslinit/Settings.h"

#include <string>

namespace vyn::sslinit {
namespace {

bool storedPairIsUsable(const PairDirectory& directory, const PairExpectations& expected) {
    const OpenedFile key = openExisting(directory, kKeyFileName);
    const OpenedFile certificate = openExisting(directory, kCertificateFileName);
    if (!key.fd.valid() || !certificate.fd.valid()) {
        return false;
    }
    const std::string keyPath = directory.pathOf(kKeyFileName);
    const std::string certificatePath = directory.pathOf(kCertificateFileName);
    return pairIsUsable({key.fd.get(), key.status, keyPath},
                        {certificate.fd.get(), certificate.status, certificatePath}, expected);
}

// Both files are complete and on stable storage before either name changes. A run cut off
// between the two renames leaves a new key beside the old certificate, which the next run
// sees as a mismatch and replaces.
void replacePair(const PairDirectory& directory, const Settings& settings,
                 const PairExpectations& expected) {
    removeLeftoverStagedFiles(directory, kKeyFileName);
    removeLeftoverStagedFiles(directory, kCertificateFileName);
    const PemPair pair =
        makePair(*settings.key, settings.validDays, expected.hostName, expected.clock);
    StagedFile key(directory, kKeyFileName, 0600);
    key.writeDurably(pair.key().data, pair.key().size);
    StagedFile certificate(directory, kCertificateFileName, 0644);
    certificate.writeDurably(pair.certificate().data, pair.certificate().size);
    key.commit();
    certificate.commit();
    directory.sync();
}

} // namespace

void initialise() {
    const Settings settings = readSettings();
    startOpenSsl();
    const PairDirectory directory(settings.directory);
    const std::string hostName = certificateHostName();
    const PairExpectations expected{*settings.key, hostName, settings.renewDays, readClock()};
    if (storedPairIsUsable(directory, expected)) {
        return;
    }
    const DirectoryLock lock(directory);
    if (storedPairIsUsable(directory, expected)) {
        return;
    }
    replacePair(directory, settings, expected);
}

} // namespace vyn::sslinit
