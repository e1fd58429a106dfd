/*
 * Keeps the capture's file and its taps in step with the selection. configure opens or closes the
 * file; observerFor hands out taps only while it is open.
 */
#include "daemon/LineCapture.h"

LineCapture::~LineCapture() {
    stop();
}

void LineCapture::configure(const CaptureWords& words) {
    selection = words;
    named.clear();
    if (selection.all) named.emplace_back("all");
    for (unsigned index : selection.indexes) named.push_back(std::to_string(index));
    for (const std::string& path : selection.paths) named.push_back(path);
    if (!selection.namesLines()) {
        stop();
        return;
    }
    if (file.isOpen()) {
        file.setBound(selection.boundBytes());
    } else if (file.failure().empty() || !named.empty()) {
        file.open(selection.boundBytes());
    }
}

void LineCapture::stop() {
    // Taps are released before the file closes, because each release still records its held bytes
    // there.
    for (auto& entry : taps) entry.second->release();
    file.close();
}

LineObserver* LineCapture::observerFor(unsigned index, const std::string& path, const char* kind) {
    if (!file.isOpen() || !selection.names(index, path)) return nullptr;
    // Asking again for the same index and kind returns the same tap, with the path first given.
    std::unique_ptr<LineTap>& tap = taps[{index, kind}];
    if (!tap) tap = std::make_unique<LineTap>(file, index, path, kind);
    return tap.get();
}
