/*
 * Checks from outside the builder that a finished ResourceGraph's tables agree with each other,
 * and renders a graph as a canonical text so two builds can be compared by string equality.
 * graph_invariant_violation walks locations, pointer indexes, resources, the canonical index,
 * anchors, reference slots and resolved references in that order. It returns the message of the
 * first rule that breaks and stops there, so a caller sees one reason at a time. graph_text writes
 * every table in its stored order but passes each map through sorted_entries first, so the order
 * in which a map iterates cannot change the text.
 */
#pragma once
// The invariants of a finished resource graph, checked from the outside, and a canonical text of a
// graph for comparing two builds. Used by the graph tests and by the resource-graph fuzz target,
// so it depends on nothing but the engine.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frontend/resources/resource_graph.hpp"
#include "core/frontend/resources/shared_string.hpp"

namespace velquarix::graph_checks {

// The first broken invariant, or "" when the graph keeps them all.
inline std::string graph_invariant_violation(const ResourceGraph& g) {
  // Table sizes are read once here. Every id stored in the graph is compared against the matching
  // size before it is used as an index, so a corrupt id yields a message instead of an
  // out-of-range read.
  const std::size_t nd = g.documents.size();
  const std::size_t nr = g.resources.size();
  const std::size_t nl = g.locations.size();
  const std::size_t na = g.anchors.size();
  const std::size_t nref = g.resolved_references.size();

  // Each location must name valid document and resource ids and agree with its resource about the
  // document. It must also be the value its own pointer maps to in that document's pointer index,
  // which makes the index cover every location.
  for (std::size_t l = 0; l < nl; ++l) {
    const SchemaLocation& loc = g.locations[l];
    if (loc.document >= nd) return "location document out of range";
    if (loc.resource >= nr) return "location resource out of range";
    if (g.resources[loc.resource].document != loc.document)
      return "location and resource documents differ";
    const auto& pi = g.documents[loc.document].pointer_index;
    const auto found = pi.find(std::string_view(loc.pointer));
    if (found == pi.end() || found->second != l)
      return "location missing from its document's pointer index";
  }
  // This is the reverse direction: every pointer-index entry must lead back to a location with the
  // same pointer and document. Together with the loop above, this makes the index and the location
  // table match one to one.
  for (std::size_t d = 0; d < nd; ++d) {
    for (const auto& [pointer, l] : g.documents[d].pointer_index) {
      if (l >= nl || g.locations[l].pointer != pointer || g.locations[l].document != d) {
        return "pointer index entry names another location";
      }
    }
  }
  // These two enforce the order of the resource table: anonymous resources first, then named ones
  // in strictly increasing canonical URI. For example, [-, -, a, b] passes, while [a, -], [b, a]
  // and [a, a] each fail.
  bool seen_named = false;
  std::string_view previous;
  for (std::size_t r = 0; r < nr; ++r) {
    const SchemaResource& res = g.resources[r];
    if (res.document >= nd) return "resource document out of range";
    if (res.root_location >= nl) return "resource root out of range";
    if (g.locations[res.root_location].resource != r)
      return "resource root belongs to another resource";
    // The empty fragment must map to the resource's own root location.
    const auto root = res.fragment_index.find(std::string_view());
    if (root == res.fragment_index.end() || root->second != res.root_location) {
      return "resource root is not its fragment \"\"";
    }
    // Fragment targets may lie in other resources of the same document, but never in another
    // document.
    for (const auto& [fragment, l] : res.fragment_index) {
      if (l >= nl) return "fragment index value out of range";
      if (g.locations[l].document != res.document)
        return "fragment names a location of another document";
    }
    // declared counts the entries of both anchor lists. Each entry must name an anchor of this
    // resource whose dynamic flag matches the list it sits in.
    std::size_t declared = 0;
    for (const bool dynamic : {false, true}) {
      for (const std::uint32_t a : dynamic ? res.dynamic_anchors : res.static_anchors) {
        if (a >= na) return "anchor list entry out of range";
        if (g.anchors[a].resource != r || g.anchors[a].is_dynamic != dynamic)
          return "anchor list entry of another kind or resource";
        ++declared;
      }
    }
    // A size match plus the loop below, which checks each index entry names an anchor of this
    // resource under that anchor's own name, ties the two lists to the index.
    if (declared != res.anchor_index.size()) return "anchor index and anchor lists differ in size";
    for (const auto& [name, a] : res.anchor_index) {
      if (a >= na || shared_view(g.anchors[a].name) != shared_view(name) ||
          g.anchors[a].resource != r) {
        return "anchor index entry names another anchor";
      }
    }
    // A named resource must be found under its URI in the canonical index, pointing back at
    // itself.
    if (res.canonical_uri) {
      const auto c = g.canonical_index.find(shared_view(res.canonical_uri));
      if (c == g.canonical_index.end() || c->second != r)
        return "canonical URI not indexed to its resource";
      if (seen_named && !(previous < shared_view(res.canonical_uri)))
        return "resources not in URI order";
      seen_named = true;
      previous = shared_view(res.canonical_uri);
    } else if (seen_named) {
      return "anonymous resource after a named one";
    }
  }
  // Only the range is checked here; that each named resource is indexed to itself is already
  // covered in the resource loop.
  for (const auto& [uri, r] : g.canonical_index) {
    if (r >= nr) return "canonical index value out of range";
  }
  // Each anchor must be found under its name in its resource's anchor index, and that entry must
  // be the anchor's own id.
  for (std::size_t a = 0; a < na; ++a) {
    const GraphAnchor& anchor = g.anchors[a];
    if (anchor.resource >= nr || anchor.location >= nl) return "anchor ids out of range";
    const auto found = g.resources[anchor.resource].anchor_index.find(shared_view(anchor.name));
    if (found == g.resources[anchor.resource].anchor_index.end() || found->second != a) {
      return "anchor missing from its resource's index";
    }
  }
  // Slots run parallel to locations. Location l holds at most one static and one dynamic reference
  // id, and kNoReference marks an empty field.
  if (g.reference_slots.size() != nl) return "reference slots not one per location";
  // slot_uses counts how many slot fields name each reference. The loop after this requires
  // exactly one, so no reference is orphaned or shared between two slots.
  std::vector<int> slot_uses(nref, 0);
  for (std::size_t l = 0; l < nl; ++l) {
    for (const bool dynamic : {false, true}) {
      const std::uint32_t id =
          dynamic ? g.reference_slots[l].dynamic_reference : g.reference_slots[l].static_reference;
      if (id == kNoReference) continue;
      if (id >= nref) return "slot out of range";
      const ResolvedReference& ref = g.resolved_references[id];
      if (ref.location != l || ref.is_dynamic != dynamic)
        return "slot names a reference of another location or kind";
      ++slot_uses[id];
    }
  }
  for (std::size_t i = 0; i < nref; ++i) {
    if (slot_uses[i] != 1) return "resolved reference not in exactly one slot";
    const ResolvedReference& ref = g.resolved_references[i];
    if (ref.resource >= nr) return "reference resource out of range";
    // What target means depends on the kind. For ResourceRoot it is the resource's root location,
    // for PointerFragment any location id, and for PlainNameAnchor an anchor id in the same
    // resource.
    switch (ref.target_kind) {
      case TargetKind::ResourceRoot:
        if (ref.target != g.resources[ref.resource].root_location)
          return "root target is not the root";
        break;
      case TargetKind::PointerFragment:
        if (ref.target >= nl) return "fragment target out of range";
        break;
      case TargetKind::PlainNameAnchor:
        if (ref.target >= na || g.anchors[ref.target].resource != ref.resource)
          return "anchor target of another resource";
        break;
      default:
        return "unknown target kind";
    }
  }
  // peak_build_bytes bounds retained_bytes.
  if (g.retained_bytes > g.peak_build_bytes) return "retained bytes above the peak";
  return {};
}

// Copies a map into a vector of (string key, id) pairs and sorts it, giving graph_text a fixed
// order. A key that is not a std::string is read through shared_view and copied out. The sort
// compares keys first, then ids.
template <class Map>
std::vector<std::pair<std::string, std::uint32_t>> sorted_entries(const Map& map) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& [key, value] : map) {
    if constexpr (std::is_same_v<std::decay_t<decltype(key)>, std::string>) {
      out.emplace_back(key, value);
    } else {
      out.emplace_back(std::string(shared_view(key)), value);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every record of the graph as text, maps in key order; equal texts mean equal graphs.
inline std::string graph_text(const ResourceGraph& g) {
  std::string s;
  // Each number is written in decimal followed by a space, so adjacent numbers stay apart.
  const auto num = [&](std::uint64_t v) {
    s += std::to_string(v);
    s += ' ';
  };
  // A present shared string is written between angle brackets and an absent one as "-", so
  // presence is visible in the text.
  const auto text = [&](const SharedString& v) { s += v ? "<" + *v + "> " : "- "; };
  // A map is written as {key=id key=id ...} in sorted key order.
  const auto map = [&](const auto& m) {
    s += '{';
    for (const auto& [k, v] : sorted_entries(m)) {
      s += k;
      s += '=';
      num(v);
    }
    s += "} ";
  };
  // One line per table entry, tagged D, R, L, A, F and S, in table order. Since ids are positions,
  // equal texts also mean equal numbering.
  for (const GraphDocument& d : g.documents) {
    s += "D ";
    text(d.retrieval_uri);
    text(d.text);
    map(d.pointer_index);
    s += '\n';
  }
  for (const SchemaResource& r : g.resources) {
    s += "R ";
    text(r.canonical_uri);
    num(r.document);
    num(r.root_location);
    for (auto a : r.static_anchors) num(a);
    // The bar separates static from dynamic anchor ids, since both lists are written as bare
    // numbers.
    s += "| ";
    for (auto a : r.dynamic_anchors) num(a);
    map(r.fragment_index);
    map(r.anchor_index);
    s += '\n';
  }
  for (const SchemaLocation& l : g.locations) {
    s += "L " + l.pointer + ' ';
    text(l.base_uri);
    num(l.document);
    num(l.resource);
    s += '\n';
  }
  for (const GraphAnchor& a : g.anchors) {
    s += "A ";
    text(a.name);
    num(a.resource);
    num(a.location);
    num(a.is_dynamic);
    s += '\n';
  }
  for (const ResolvedReference& r : g.resolved_references) {
    s += "F ";
    num(static_cast<std::uint32_t>(r.target_kind));
    num(r.target);
    num(r.resource);
    num(r.location);
    num(r.is_dynamic);
    s += '\n';
  }
  for (const ReferenceSlots& r : g.reference_slots) {
    s += "S ";
    num(r.static_reference);
    num(r.dynamic_reference);
    s += '\n';
  }
  // The canonical index and retained_bytes close the text. peak_build_bytes is not written, so
  // builds that differ only in peak size compare equal.
  s += "C ";
  map(g.canonical_index);
  num(g.retained_bytes);
  return s;
}

}  // namespace velquarix::graph_checks
