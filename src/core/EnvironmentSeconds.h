#pragma once

#include <string>
#include <vector>

// A period in whole seconds that a variable of the environment may change (tests shorten the
// daemon's periods so). Read as strictly as any other outside input: a whole number from 1 to
// the bound, or the default stays and the text is named in `refused`.
struct EnvironmentSeconds {
    int seconds = 0;
    // One line for a text refused, saying why and that the default applies instead.
    std::vector<std::string> refused;

    // The figure `text`, the value of the variable `name`, gives; an absent or empty text is
    // no refusal.
    static EnvironmentSeconds parse(const char* name, const char* text, int default_seconds,
                                    int max_seconds);
    // The figure the variable `name` of this process's environment gives.
    static EnvironmentSeconds fromEnvironment(const char* name, int default_seconds,
                                              int max_seconds);
};
