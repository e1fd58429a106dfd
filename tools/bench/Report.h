#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bench/ScaleTable.h"
#include "bench/Throughput.h"

// The bench's table: each figure of the daemon, its reference, their ratio and the target.
class Report {
  public:
    // `min_ratio` 0: no target.
    void addRate(const std::string& measurement, const Throughput& korvan,
                 const std::string& reference_name, const Throughput& reference, double min_ratio);
    void addMemory(const std::string& measurement, double kib_per_connection, double limit_kib);
    void addFailure(const std::string& measurement, const std::string& why);
    // A table of its own (the scale runs), printed after the main one.
    void addTable(const ScaleTable& table) { tables.push_back(table); }
    // A target judged outside the main table; false counts as missed.
    void countTarget(bool met) { missed += met ? 0 : 1; }

    void print(FILE* out) const;
    bool anyFailure() const { return failures > 0; }
    bool targetsMet() const { return missed == 0; }

  private:
    void printRows(FILE* out) const;

    struct Row {
        std::string measurement;
        std::string korvan;
        std::string reference;
        std::string ratio;
        std::string target;
        std::string cpu;
    };

    std::vector<Row> rows;
    std::vector<ScaleTable> tables;
    int missed = 0;
    int failures = 0;
};
