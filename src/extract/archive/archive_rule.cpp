/*
 * Runs a walk with the archive layer as its only layer and turns the outcome into an
 * ArchiveRuleReport. Notes are sorted into the report's lists by a callback while the walk is
 * under way; counts and flags are copied from the walk's summary once it has returned. An
 * exception out of the walk therefore yields no report.
 */
#include "extract/archive/archive_rule.h"

#include <memory>

#include "extract/archive/archive_layer.h"
#include "extract/layers/layer_walk.h"

namespace mabrel {

ArchiveRuleReport ArchiveRule::scan(const std::string& path, std::int64_t length, ScanHost& host,
                                    const IncompleteFound& incompleteFound) const {
  LayerSet layers;
  layers.layers.push_back(std::make_unique<ArchiveLayer>());
  WalkLimits limits;
  limits.maxUnpacked = limits_.maxUnpacked;
  limits.maxDepth = limits_.maxLevels;
  ArchiveRuleReport report;
  ArchiveReport& archives = report.archives;
  const WalkSummary walked =
      LayerWalk(layers, limits, history_, scanner_).run(path, length, host, [&](const Note& note) {
        switch (note.kind) {
          case Note::Kind::Incomplete:
            // The default argument is an empty std::function, and calling one throws
            // std::bad_function_call.
            if (incompleteFound) incompleteFound(note.member, note.offset);
            break;
          case Note::Kind::Encrypted:
            archives.encrypted.push_back(note.member);
            break;
          case Note::Kind::Unreadable:
            archives.unreadable.push_back({note.member, note.reason});
            break;
          case Note::Kind::Stopped:
            archives.stopped.push_back({note.member, note.reason});
            break;
          // Other kinds of note have no field in this report and are dropped.
          default:
            break;
        }
      });
  report.own = walked.own;
  report.memberPictures = walked.innerPictures;
  report.memberIncomplete = walked.innerIncomplete;
  report.duplicates = walked.duplicates;
  report.archive = walked.lookedInside;
  archives.members = walked.innerStreams;
  archives.unpacked = walked.unpacked;
  archives.limitReached = walked.limitReached;
  return report;
}

}  // namespace mabrel
