/*
 * Reads one configuration file through the word reader, traces what went wrong and hands the
 * result to the notes before returning it, so that the caller can add its own settings and remarks
 * for the file afterwards.
 */
#include "daemon/ConfigFile.h"

#include "core/RootPath.h"
#include "core/TraceLog.h"
#include "daemon/ConfigNotes.h"

WordReader::Reading ConfigFile::read(ConfigNotes& notes, const std::string& file,
                                     WordReader::Comments comments, Absence absence) {
    WordReader::Reading reading = WordReader::read(file, comments);
    if (reading.outcome == WordReader::UNREADABLE) {
        xtr_trace("QKRVKVMF: %s %s", RootPath::map(file).c_str(), reading.problem.c_str());
    }
    for (const std::string& word : reading.cut) {
        // The trace shows what stands before the NUL, which is what a reader would have taken.
        xtr_trace("QKRVKVMF: A word of %s holds a NUL byte and is refused: %s",
                  RootPath::map(file).c_str(), word.c_str());
    }
    if (reading.outcome != WordReader::MISSING || absence == NOTED) notes.reading(file, reading);
    return reading;
}
