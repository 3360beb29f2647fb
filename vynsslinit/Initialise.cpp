// The run: settings, directory, a look at the stored pair without the lock (a kept pair costs
// no write, not even the lock file), and only when it must be replaced the lock, a second
// look under it (another run may just have replaced it), and the replacement.
#include "vynsslinit/Initialise.h"

#include "vynsslinit/Credentials.h"
#include "vynsslinit/Files.h"
#include "vynsslinit/Settings.h"

#include <string>

namespace vyn::sslinit {
namespace {

struct PairPaths {
    std::string key;
    std::string certificate;
};

bool storedPairIsUsable(const PairPaths& paths, int renewDays) {
    refuseSymbolicLink(paths.key);
    refuseSymbolicLink(paths.certificate);
    const UniqueFd key = openExisting(paths.key);
    const UniqueFd certificate = openExisting(paths.certificate);
    return key.valid() && certificate.valid() &&
           pairIsUsable({key.get(), paths.key}, {certificate.get(), paths.certificate}, renewDays);
}

// Both files are complete and on stable storage before either name changes. A run cut off
// between the two renames leaves a new key beside the old certificate, which the next run
// sees as a mismatch and replaces.
void replacePair(const std::string& directory, const Settings& settings) {
    removeLeftoverStagedFiles(directory, kKeyFileName);
    removeLeftoverStagedFiles(directory, kCertificateFileName);
    const PemPair pair = makePair(settings.key, settings.validDays, certificateHostName());
    StagedFile key(directory, kKeyFileName, 0600);
    key.writeDurably(pair.key().data, pair.key().size);
    StagedFile certificate(directory, kCertificateFileName, 0644);
    certificate.writeDurably(pair.certificate().data, pair.certificate().size);
    key.commit();
    certificate.commit();
    syncDirectory(directory);
}

} // namespace

void initialise() {
    const Settings settings = readSettings();
    startOpenSsl();
    ensureDirectory(settings.directory);
    const PairPaths paths{pathIn(settings.directory, kKeyFileName),
                          pathIn(settings.directory, kCertificateFileName)};
    if (storedPairIsUsable(paths, settings.renewDays)) {
        return;
    }
    const DirectoryLock lock(settings.directory);
    if (storedPairIsUsable(paths, settings.renewDays)) {
        return;
    }
    replacePair(settings.directory, settings);
}

} // namespace vyn::sslinit
