#pragma once

#include <string>
#include <utility>
#include <vector>

// A picture of figures against a scale: the data and a gnuplot script are written to a
// directory, and gnuplot, where it is installed, draws them as an SVG beside them.
class Plot {
  public:
    Plot(std::string name, std::string title, std::string x_label, std::string y_label);

    // A curve through `points` (scale, figure).
    void addSeries(const std::string& label, const std::vector<std::pair<double, double>>& points);
    // A horizontal dashed line at the target.
    void addTarget(const std::string& label, double value);
    // The scale doubles from step to step: a logarithmic axis spaces them evenly.
    void logScaleX() { log_x = true; }

    // Writes `directory`/name.dat and name.gp and draws name.svg; false, with `error` set, when
    // a file cannot be written or gnuplot fails or is missing.
    bool write(const std::string& directory, std::string& error) const;

  private:
    struct Series {
        std::string label;
        std::vector<std::pair<double, double>> points;
    };

    std::string name, title, x_label, y_label;
    std::vector<Series> series;
    std::vector<std::pair<std::string, double>> targets;
    bool log_x = false;
};
