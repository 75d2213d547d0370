#!/usr/bin/env bash
# Counts the members of each class defined at namespace scope in the given
# headers (default: engine/groups and engine/core), the same way for every
# class: the fields (static ones too) and the functions (constructors,
# destructor, operators and templates) declared in the class body, as clang
# parses them; nothing inherited, nothing the compiler declares, no deleted
# function and no nested type. Prints "members class header", largest first.
#   scripts/member-count.sh [header...]
set -euo pipefail
cd "$(dirname "$0")/.."
headers=("$@")
[ ${#headers[@]} -gt 0 ] || headers=(engine/groups/*.h engine/core/*.h)
for header in "${headers[@]}"; do
  for name in $(grep -E '^(class|struct) [A-Za-z_][A-Za-z0-9_]*' "$header" | grep -v ';$' | awk '{print $2}' | sort -u); do
    clang++-14 -x c++ -std=c++17 -fsyntax-only -Wno-pragma-once-outside-header -I. -Iinclude -Itests \
      $(pkg-config --cflags-only-I opus codec2 webrtc-audio-processing 2>/dev/null) \
      -Xclang -ast-dump=json -Xclang "-ast-dump-filter=$name" "$header" 2>/dev/null |
      python3 -c '
import json, sys
name, header = sys.argv[1], sys.argv[2]
text = sys.stdin.read()
decoder, pos, best = json.JSONDecoder(), 0, None
kinds = {"FieldDecl", "VarDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl",
         "CXXConversionDecl", "FunctionTemplateDecl"}
def deleted(node):
    if node.get("kind") == "FunctionTemplateDecl":
        node = next((n for n in node.get("inner", []) if n.get("kind", "").startswith("CXX")), node)
    return node.get("explicitlyDeleted", False)
while True:
    while pos < len(text) and text[pos] != "{":
        pos += 1
    if pos >= len(text):
        break
    node, pos = decoder.raw_decode(text, pos)
    if node.get("kind") == "CXXRecordDecl" and node.get("name") == name and node.get("completeDefinition"):
        members = [n for n in node.get("inner", [])
                   if n.get("kind") in kinds and not n.get("isImplicit") and not deleted(n)]
        best = len(members)
if best is not None:
    print(best, name, header)
' "$name" "$header"
  done
done | sort -rn
