/*
 * Collects curves and target lines in memory; write then puts the points in a .dat file, the
 * drawing commands in a .gp file, and runs gnuplot on them. The order of series ties the two files
 * together: the curve at position i is data block i, which the script selects with "index i".
 */
#include "bench/Plot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

Plot::Plot(std::string name, std::string title, std::string x_label, std::string y_label)
    : name(std::move(name)),
      title(std::move(title)),
      x_label(std::move(x_label)),
      y_label(std::move(y_label)) {}

void Plot::addSeries(const std::string& label,
                     const std::vector<std::pair<double, double>>& points) {
    series.push_back({label, points});
}

void Plot::addTarget(const std::string& label, double value) {
    targets.emplace_back(label, value);
}

bool Plot::write(const std::string& directory, std::string& error) const {
    // A directory that could not be made shows up below, when the data file cannot be written.
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    // This process writes through the directory path, while the script uses bare file names,
    // because gnuplot is started from inside the directory.
    const std::string base = directory + "/" + name;
    {
        // One block per series, separated by two blank lines: gnuplot's "index".
        std::ofstream data(base + ".dat");
        for (const Series& curve : series) {
            data << "# " << curve.label << "\n";
            for (const auto& [x, y] : curve.points) data << x << " " << y << "\n";
            data << "\n\n";
        }
        if (!data) {
            error = "cannot write " + base + ".dat";
            return false;
        }
    }
    std::ofstream script(base + ".gp");
    script << "set terminal svg size 640,400 dynamic font 'sans,11'\n"
           << "set output '" << name << ".svg'\n"
           << "set title \"" << title << "\"\n"
           << "set xlabel \"" << x_label << "\"\nset ylabel \"" << y_label << "\"\n"
           << "set key below\nset grid\nset yrange [0:*]\nset offsets 0, 0, graph 0.1, 0\n";
    if (log_x) script << "set logscale x 2\n";
    // The extreme starting values let the first positive x set both bounds. Without points high
    // stays below low, and no range is written.
    double low = 1e300, high = 0;
    for (const Series& curve : series) {
        for (const auto& point : curve.points) {
            low = std::min(low, point.first);
            high = std::max(high, point.first);
        }
    }
    // The ticks stand at the x values of the first series only: points at 1, 2 and 4 give "set
    // xtics (1, 2, 4)".
    script << "set xtics (";
    bool first = true;
    for (const auto& point :
         series.empty() ? std::vector<std::pair<double, double>>{} : series.front().points) {
        script << (first ? "" : ", ") << point.first;
        first = false;
    }
    script << ")\n";
    // A single x value would make an empty range, so gnuplot is left to choose one. Points from 1
    // to 16 give 0.833 to 16.8 on a logarithmic axis, where the left margin has to be a factor,
    // and 1 to 16.8 on a linear one.
    if (high > low)
        script << "set xrange [" << low / (log_x ? 1.2 : 1) << ":" << high * 1.05 << "]\n";
    script << "plot ";
    for (size_t i = 0; i < series.size(); ++i) {
        script << (i == 0 ? "" : ", ") << "'" << name << ".dat' index " << i
               << " using 1:2 with linespoints lw 2 pt 7 title \"" << series[i].label << "\"";
    }
    // gnuplot draws a constant expression as a horizontal line over the whole x range, so a target
    // needs no data block.
    for (const auto& [label, value] : targets) {
        script << ", " << value << " with lines dt 2 lw 2 lc rgb 'red' title \"" << label << "\"";
    }
    script << "\n";
    // Closing flushes what is still buffered, so the check after it also catches a late write
    // error.
    script.close();
    if (!script) {
        error = "cannot write " + base + ".gp";
        return false;
    }
    const std::string command = "cd '" + directory + "' && gnuplot '" + name + ".gp' 2>&1";
    // The shell reports failure both when cd fails and when gnuplot is missing or rejects the
    // script; the two files written above stay in place.
    if (std::system(command.c_str()) != 0) {
        error = "gnuplot failed or is not installed; " + base + ".gp is left to draw by hand";
        return false;
    }
    return true;
}
