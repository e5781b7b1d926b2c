// Command hclcheck parses each file given with HashiCorp's HCL parser and prints its
// diagnostics. With -allow-vars, every variable an expression refers to (a "${name}" inside a
// quoted string included) must be one of the listed names; anything else is an error too, so
// that text which should have been escaped cannot pass as a live interpolation. It exits 1
// when any file has an error, 2 on wrong usage.
//
//	hclcheck [-allow-vars NAME,NAME] FILE...
package main

import (
	"flag"
	"fmt"
	"os"
	"sort"
	"strings"

	"github.com/hashicorp/hcl/v2"
	"github.com/hashicorp/hcl/v2/hclparse"
	"github.com/hashicorp/hcl/v2/hclsyntax"
)

// variables collects the root names of the variables the body's expressions refer to.
func variables(body *hclsyntax.Body, found map[string]hcl.Range) {
	for _, attr := range body.Attributes {
		for _, traversal := range attr.Expr.Variables() {
			found[traversal.RootName()] = traversal.SourceRange()
		}
	}
	for _, block := range body.Blocks {
		variables(block.Body, found)
	}
}

func main() {
	allowVars := flag.String("allow-vars", "", "comma-separated variable names allowed in expressions; unset: no check")
	flag.Parse()
	if flag.NArg() == 0 {
		fmt.Fprintln(os.Stderr, "usage: hclcheck [-allow-vars NAME,NAME] FILE...")
		os.Exit(2)
	}
	checkVars := false
	allowed := map[string]bool{}
	flag.Visit(func(f *flag.Flag) {
		if f.Name == "allow-vars" {
			checkVars = true
		}
	})
	for _, name := range strings.Split(*allowVars, ",") {
		if name != "" {
			allowed[name] = true
		}
	}

	failed := false
	for _, path := range flag.Args() {
		parser := hclparse.NewParser()
		file, diags := parser.ParseHCLFile(path)
		if !diags.HasErrors() && checkVars {
			found := map[string]hcl.Range{}
			variables(file.Body.(*hclsyntax.Body), found)
			names := make([]string, 0, len(found))
			for name := range found {
				names = append(names, name)
			}
			sort.Strings(names)
			for _, name := range names {
				if !allowed[name] {
					where := found[name]
					diags = append(diags, &hcl.Diagnostic{
						Severity: hcl.DiagError,
						Summary:  "Unexpected variable",
						Detail:   fmt.Sprintf("The expression refers to %q, which is not an allowed variable.", name),
						Subject:  &where,
					})
				}
			}
		}
		if len(diags) > 0 {
			writer := hcl.NewDiagnosticTextWriter(os.Stderr, parser.Files(), 100, false)
			_ = writer.WriteDiagnostics(diags)
		}
		if diags.HasErrors() {
			failed = true
		}
	}
	if failed {
		os.Exit(1)
	}
}
