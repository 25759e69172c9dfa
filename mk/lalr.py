#!/usr/bin/env python3
"""LALR(1) parser tables from a small grammar file, as a C++ header.

    lalr.py GRAMMAR [-o HEADER] [--report FILE]

The grammar file holds, one per line ("#" starts a comment):

    %token NAME CODE       a terminal and the lexer's code for it ('c' names
                           a character token; its code is the character's)
    %start SYMBOL          the start symbol
    %expect N              the number of shift/reduce conflicts (default 0)
    lhs : sym sym ... = action      a production; "= action" is optional
        | sym ...     = action      another production of the same lhs

An empty right-hand side is an empty production. "error" is the error token.
The tables follow yacc's conventions, so a driver written after them behaves
as a yacc parser does: shift/reduce conflicts resolve to shift, reduce/reduce
to the earlier rule; each state's most common reduction is its default (none
where the state shifts the error token), and a state whose only action is
its default reduction needs no look-ahead token.
"""

import argparse
import sys


class GrammarError(Exception):
    pass


def parse_grammar(path):
    tokens = []  # (name, code)
    start = None
    expect = 0
    rules = []  # (lhs, [rhs], action, line)
    lhs = None
    with open(path) as f:
        for num, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            where = "%s:%d" % (path, num)
            if line.startswith("%"):
                words = line.split()
                if words[0] == "%token" and len(words) == 3:
                    tokens.append((words[1], int(words[2], 0)))
                elif words[0] == "%start" and len(words) == 2:
                    start = words[1]
                elif words[0] == "%expect" and len(words) == 2:
                    expect = int(words[1])
                else:
                    raise GrammarError("%s: bad directive" % where)
                continue
            action = None
            if "=" in line:
                line, action = line.rsplit("=", 1)
                action = action.strip()
            if line.startswith("|"):
                if lhs is None:
                    raise GrammarError("%s: '|' without a rule" % where)
                rhs = line[1:].split()
            elif ":" in line:
                lhs, rhs = line.split(":", 1)
                lhs = lhs.strip()
                rhs = rhs.split()
            else:
                raise GrammarError("%s: expected 'lhs : ...' or '| ...'" % where)
            rules.append((lhs, rhs, action, where))
    if start is None:
        raise GrammarError("%s: no %%start" % path)
    return tokens, start, expect, rules


class Grammar:
    def __init__(self, tokens, start, rules):
        # Terminals: $end, error, $undefined, then the declared tokens.
        self.terms = ["$end", "error", "$undefined"] + [t for t, _ in tokens]
        self.codes = {t: c for t, c in tokens}
        nonterms = []
        for lhs, _, _, _ in rules:
            if lhs not in nonterms:
                nonterms.append(lhs)
        if start not in nonterms:
            raise GrammarError("start symbol %s has no rules" % start)
        self.nonterms = ["$accept"] + nonterms
        known = set(self.terms) | set(self.nonterms)
        for lhs, rhs, _, where in rules:
            for s in rhs:
                if s not in known:
                    raise GrammarError("%s: unknown symbol %s" % (where, s))
                if s == "$end" or s == "$undefined":
                    raise GrammarError("%s: %s in a rule" % (where, s))
        self.rules = [("$accept", [start, "$end"], None)] + [(l, r, a) for l, r, a, _ in rules]
        self.is_term = set(self.terms)
        self.by_lhs = {}
        for i, (lhs, _, _) in enumerate(self.rules):
            self.by_lhs.setdefault(lhs, []).append(i)
        self._first()

    def _first(self):
        self.nullable = set()
        self.first = {n: set() for n in self.nonterms}
        changed = True
        while changed:
            changed = False
            for lhs, rhs, _ in self.rules:
                before = (lhs in self.nullable, len(self.first[lhs]))
                f = self.first_of(rhs)
                self.first[lhs] |= f - {None}
                if None in f:
                    self.nullable.add(lhs)
                if (lhs in self.nullable, len(self.first[lhs])) != before:
                    changed = True

    def first_of(self, seq):
        """FIRST of a symbol sequence; None in the result means nullable."""
        out = set()
        for s in seq:
            if s in self.is_term:
                out.add(s)
                return out
            out |= self.first[s]
            if s not in self.nullable:
                return out
        out.add(None)
        return out


def lr1_closure(g, items):
    """Closure of a set of LR(1) items (rule, dot, lookahead)."""
    todo = list(items)
    out = set(items)
    while todo:
        r, d, la = todo.pop()
        rhs = g.rules[r][1]
        if d >= len(rhs) or rhs[d] in g.is_term:
            continue
        f = g.first_of(rhs[d + 1:])
        las = (f - {None}) | ({la} if None in f else set())
        for pr in g.by_lhs[rhs[d]]:
            for a in las:
                it = (pr, 0, a)
                if it not in out:
                    out.add(it)
                    todo.append(it)
    return frozenset(out)


def build_lalr(g):
    """LALR(1) states: canonical LR(1) states merged by core, numbered in
    order of discovery. Returns (states, transitions): states[i] is a dict
    {(rule, dot): set of lookaheads}; transitions[i] maps a symbol to a state."""
    start = lr1_closure(g, {(0, 0, "$end")})
    lr1 = [start]
    index = {start: 0}
    lr1_goto = []
    i = 0
    while i < len(lr1):
        st = lr1[i]
        by_sym = {}
        for r, d, la in st:
            rhs = g.rules[r][1]
            if d < len(rhs) and rhs[d] != "$end":
                by_sym.setdefault(rhs[d], set()).add((r, d + 1, la))
        trans = {}
        for sym in sorted(by_sym, key=lambda s: symbol_order(g, s)):
            nxt = lr1_closure(g, by_sym[sym])
            if nxt not in index:
                index[nxt] = len(lr1)
                lr1.append(nxt)
            trans[sym] = index[nxt]
        lr1_goto.append(trans)
        i += 1

    def core(st):
        return frozenset((r, d) for r, d, _ in st)

    # Number merged states in order of their first canonical state.
    core_num = {}
    for st in lr1:
        c = core(st)
        if c not in core_num:
            core_num[c] = len(core_num)
    states = [dict() for _ in core_num]
    trans = [dict() for _ in core_num]
    for n, st in enumerate(lr1):
        k = core_num[core(st)]
        for r, d, la in st:
            states[k].setdefault((r, d), set()).add(la)
        for sym, tgt in lr1_goto[n].items():
            t = core_num[core(lr1[tgt])]
            if trans[k].setdefault(sym, t) != t:
                raise GrammarError("internal: inconsistent merge")
    return states, trans


def symbol_order(g, s):
    if s in g.is_term:
        return (0, g.terms.index(s))
    return (1, g.nonterms.index(s))


ACCEPT = 32767


def build_tables(g, states, trans):
    nterm = len(g.terms)
    action = []
    defact = []
    needs_la = []
    conflicts = {"sr": 0, "rr": 0}
    notes = []
    for k, items in enumerate(states):
        row = [0] * nterm
        shifts = {}
        for sym, tgt in trans[k].items():
            if sym in g.is_term:
                shifts[g.terms.index(sym)] = tgt
        reduce_on = {}  # terminal index -> rule
        for (r, d), las in sorted(items.items()):
            if r == 0 and d == 1:
                shifts[0] = ACCEPT  # $accept: script . $end
                continue
            if d != len(g.rules[r][1]):
                continue
            for la in las:
                t = g.terms.index(la)
                if t in reduce_on:
                    conflicts["rr"] += 1
                    notes.append("state %d: reduce/reduce on %s (rules %d, %d)"
                                 % (k, la, reduce_on[t], r))
                    reduce_on[t] = min(reduce_on[t], r)
                else:
                    reduce_on[t] = r
        for t, r in list(reduce_on.items()):
            if t in shifts:
                conflicts["sr"] += 1
                notes.append("state %d: shift/reduce on %s (rule %d), shifting"
                             % (k, g.terms[t], r))
                del reduce_on[t]
        for t, tgt in shifts.items():
            row[t] = tgt
        # The most common reduction becomes the default, unless the state
        # shifts the error token (recovery must find the error action).
        default = 0
        if reduce_on and 1 not in shifts:
            counts = {}
            for r in reduce_on.values():
                counts[r] = counts.get(r, 0) + 1
            default = min(counts, key=lambda r: (-counts[r], r))
        for t, r in reduce_on.items():
            if r != default:
                row[t] = -r
        action.append(row)
        defact.append(default)
        needs_la.append(any(row))
    return action, defact, needs_la, conflicts, notes


def goto_table(g, states, trans):
    out = []
    for k in range(len(states)):
        row = []
        for n in g.nonterms:
            row.append(trans[k].get(n, -1))
        out.append(row)
    return out


def c_ident(s):
    return "".join(ch if ch.isalnum() or ch == "_" else "_" for ch in s)


def token_code(name, codes):
    if name in codes:
        return codes[name]
    raise GrammarError("no code for token %s" % name)


def emit(g, grammar_path, action, defact, needs_la, gotos, out):
    actions = ["none"]
    for _, _, a in g.rules:
        if a and a not in actions:
            actions.append(a)
    nstates = len(action)
    w = out.write
    w("// Generated by mk/lalr.py from %s; do not edit.\n" % grammar_path)
    w("#pragma once\n\n#include <stdint.h>\n\nnamespace lalr {\n\n")
    w("constexpr int NSTATES = %d;\n" % nstates)
    w("constexpr int NTERMS = %d;\n" % len(g.terms))
    w("constexpr int NNONTERMS = %d;\n" % len(g.nonterms))
    w("constexpr int NRULES = %d;\n" % len(g.rules))
    w("constexpr int16_t ACCEPT = %d;\n" % ACCEPT)
    w("constexpr int TERM_END = 0;\nconstexpr int TERM_ERROR = 1;\nconstexpr int TERM_UNDEFINED = 2;\n\n")
    maxcode = max(g.codes.values())
    w("constexpr int MAX_TOKEN_CODE = %d;\n" % maxcode)
    trans = [2] * (maxcode + 1)
    trans[0] = 0
    for i, t in enumerate(g.terms[3:], 3):
        trans[token_code(t, g.codes)] = i
    w("// Token code -> terminal; unknown codes are $undefined.\n")
    w("constexpr uint8_t translate[MAX_TOKEN_CODE + 1] = {%s};\n\n" % ", ".join(map(str, trans)))
    w("// Semantic actions, one per distinct action name.\n")
    w("enum class act : uint8_t {\n")
    for a in actions:
        w("  %s,\n" % c_ident(a))
    w("};\n\n")
    w("// Rules: left-hand nonterminal, length of the right-hand side, action.\n")
    w("constexpr uint8_t rule_lhs[NRULES] = {%s};\n"
      % ", ".join(str(g.nonterms.index(l)) for l, _, _ in g.rules))
    w("constexpr uint8_t rule_len[NRULES] = {%s};\n"
      % ", ".join(str(len(r)) for _, r, _ in g.rules))
    w("constexpr act rule_act[NRULES] = {%s};\n\n"
      % ", ".join("act::" + c_ident(a or "none") for _, _, a in g.rules))
    w("// Per state and terminal: >0 shift to that state (ACCEPT: accept),\n"
      "// <0 reduce by that rule, 0 take the state's default.\n")
    w("constexpr int16_t action[NSTATES][NTERMS] = {\n")
    for row in action:
        w("    {%s},\n" % ", ".join(map(str, row)))
    w("};\n")
    w("// The default reduction of each state (0: none, a syntax error).\n")
    w("constexpr uint8_t default_rule[NSTATES] = {%s};\n" % ", ".join(map(str, defact)))
    w("// Whether a state reads a look-ahead token before acting.\n")
    w("constexpr bool needs_lookahead[NSTATES] = {%s};\n"
      % ", ".join("true" if x else "false" for x in needs_la))
    w("// State after reducing to a nonterminal, per state (-1: none).\n")
    w("constexpr int8_t goto_state[NSTATES][NNONTERMS] = {\n")
    for row in gotos:
        w("    {%s},\n" % ", ".join(map(str, row)))
    w("};\n\n}  // namespace lalr\n")
    return actions


def report(g, states, action, defact, needs_la, notes, out):
    w = out.write
    w("%d states, %d terminals, %d nonterminals, %d rules\n\n"
      % (len(states), len(g.terms), len(g.nonterms), len(g.rules)))
    for i, (lhs, rhs, a) in enumerate(g.rules):
        w("rule %d: %s -> %s%s\n" % (i, lhs, " ".join(rhs) or "(empty)",
                                     "  = " + a if a else ""))
    w("\n")
    for n in notes:
        w(n + "\n")
    for k, items in enumerate(states):
        w("\nstate %d%s\n" % (k, "" if needs_la[k] else "  (no look-ahead)"))
        for (r, d), las in sorted(items.items()):
            lhs, rhs, _ = g.rules[r]
            w("  %s -> %s . %s   [%s]\n" % (lhs, " ".join(rhs[:d]), " ".join(rhs[d:]),
                                          " ".join(sorted(las))))
        for t, v in enumerate(action[k]):
            if v == ACCEPT:
                w("    %s: accept\n" % g.terms[t])
            elif v > 0:
                w("    %s: shift %d\n" % (g.terms[t], v))
            elif v < 0:
                w("    %s: reduce %d\n" % (g.terms[t], -v))
        if defact[k]:
            w("    default: reduce %d\n" % defact[k])


def main():
    ap = argparse.ArgumentParser(description="LALR(1) tables for a small grammar")
    ap.add_argument("grammar")
    ap.add_argument("-o", "--output", help="header to write (default: stdout)")
    ap.add_argument("--report", help="write the states and conflicts to this file")
    args = ap.parse_args()
    try:
        tokens, start, expect, rules = parse_grammar(args.grammar)
        g = Grammar(tokens, start, rules)
        states, trans = build_lalr(g)
        action, defact, needs_la, conflicts, notes = build_tables(g, states, trans)
        if conflicts["rr"]:
            raise GrammarError("%d reduce/reduce conflicts:\n  %s"
                               % (conflicts["rr"], "\n  ".join(notes)))
        if conflicts["sr"] != expect:
            raise GrammarError("%d shift/reduce conflicts, %d expected:\n  %s"
                               % (conflicts["sr"], expect, "\n  ".join(notes)))
        gotos = goto_table(g, states, trans)
        if args.report:
            with open(args.report, "w") as f:
                report(g, states, action, defact, needs_la, notes, f)
        if args.output:
            tmp = args.output + ".tmp"
            with open(tmp, "w") as f:
                emit(g, args.grammar, action, defact, needs_la, gotos, f)
            import os
            os.replace(tmp, args.output)
        else:
            emit(g, args.grammar, action, defact, needs_la, gotos, sys.stdout)
    except (GrammarError, OSError, ValueError) as e:
        print("%s: %s" % (args.grammar, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
