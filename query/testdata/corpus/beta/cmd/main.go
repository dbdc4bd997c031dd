package main

import (
	"flag"
	"log"

	"example.com/beta/pkg/server"
)

func main() {
	addr := flag.String("addr", ":8080", "listen address")
	flag.Parse()
	s := server.New(nil)
	// TODO(beta): graceful shutdown on SIGTERM
	if err := s.Serve(*addr); err != nil {
		log.Fatal(err)
	}
}
