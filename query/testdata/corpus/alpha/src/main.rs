use std::collections::HashMap;
use std::io::{self, Read};

mod parser;

/// Entry point: reads a query from standard input and prints its tokens.
fn main() -> io::Result<()> {
    let mut input = String::new();
    io::stdin().read_to_string(&mut input)?;
    let tokens = parser::parse(&input);
    let mut counts: HashMap<&str, usize> = HashMap::new();
    for t in &tokens {
        *counts.entry(t.as_str()).or_insert(0) += 1;
    }
    // TODO: print the counts sorted by frequency
    for (tok, n) in counts {
        println!("{tok}\t{n}");
    }
    Ok(())
}
