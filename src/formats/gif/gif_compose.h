// Composition of GIF animation frames onto the logical screen, and the composite cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "streams/load_context.h"

namespace lightbox {

// The GIF load body: composes frames 0..Params.GIF_ImageIndex() of ctx.Stream into ctx.Bitmap (the last
// frame's composite when the index is beyond it) and returns the frame count, or 0 when the load failed
// (Aborting set). A single-frame file yields
// the frame at its own size; an animation, the logical screen (larger when a frame sticks out).
// With Params.GIF_RAWLoad only the requested frame is read, at its own size.
int ComposeGIFFrames(TIELoadContext& ctx);

namespace gif {
struct FileIndex;
struct ComposeState;
}  // namespace gif

// Composites and frame indexes of recently composed animations, shared by every loader of the process so
// that stepping through the frames of a file costs one frame decode. Entries are keyed by the file's
// identity (name, device, inode, size, modification time and a fingerprint of its bytes) or, for stream
// loads under iefcAlways, by a hash of the stream's content, so a changed file is never served stale
// frames. One composite per file: a load that resumes takes it out and puts its own final canvas back, so
// the canvas is never copied for the cache. Memory is bounded; the least recently used entries go first.
// Thread-safe.
class TGIFCompositeCache {
 public:
  struct Key {
    std::string name;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtimeNs = 0, offset = 0;
    uint64_t hash = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };

  std::shared_ptr<const gif::FileIndex> FindIndex(const Key& key);
  void PutIndex(const Key& key, std::shared_ptr<const gif::FileIndex> index);
  // Removes and returns the composite cached for key when its frame is <= maxFrame, else null.
  std::unique_ptr<gif::ComposeState> TakeComposite(const Key& key, int32_t maxFrame);
  // Replaces the composite cached for key.
  void PutComposite(const Key& key, std::unique_ptr<gif::ComposeState> state);

  void Clear();
  void SetCapacityBytes(size_t bytes);
  size_t MemoryBytes();
  size_t CompositeCount();

 private:
  struct IndexEntry {
    Key key;
    std::shared_ptr<const gif::FileIndex> index;
    size_t bytes = 0;
    uint64_t used = 0;
  };
  struct CompositeEntry {
    Key key;
    std::unique_ptr<gif::ComposeState> state;
    size_t bytes = 0;
    uint64_t used = 0;
  };
  void Evict();  // with mutex_ held

  std::mutex mutex_;
  std::vector<IndexEntry> indexes_;
  std::vector<CompositeEntry> composites_;
  size_t capacity_ = size_t(256) << 20;
  size_t bytes_ = 0;
  uint64_t tick_ = 0;
};

TGIFCompositeCache& GIFCompositeCache();

}  // namespace lightbox
