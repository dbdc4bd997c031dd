//! A small server with a stack, for symbol extraction tests.
use std::collections::HashMap;

pub const MAX_CONN: usize = 64;
static GREETING: &str = "hello";

pub type Handlers = HashMap<String, fn()>;

mod net {
    pub struct Server {
        port: u16,
    }

    impl Server {
        pub fn run(&self) {
            let addr = format!("0.0.0.0:{}", self.port);
            self.listen(&addr);
        }

        fn listen(&self, addr: &str) {
            std::println!("listening on {}", addr);
        }
    }
}

pub struct Stack<T> {
    items: Vec<T>,
}

impl<T> Stack<T> {
    pub fn push(&mut self, item: T) {
        self.items.push(item);
    }
}

pub trait Handler {
    fn handle(&self);
    fn describe(&self) -> String {
        String::from("handler")
    }
}

pub enum State { Idle, Busy }

union Bits { i: u32, f: f32 }

pub fn main() {
    let s = Stack::<u8>::new();
    let f = |x: u8| helper(x);
    parse::<u32>("1");
    vec![1, 2];
}
