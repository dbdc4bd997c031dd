package server

import (
	"errors"
	"fmt"
	"net/http"
	"sync"
)

// ErrClosed is returned by Serve after Close.
var ErrClosed = errors.New("server: closed")

type Server struct {
	mu      sync.Mutex
	handler http.Handler
	closed  bool
}

func New(h http.Handler) *Server {
	return &Server{handler: h}
}

func (s *Server) Serve(addr string) error {
	s.mu.Lock()
	if s.closed {
		s.mu.Unlock()
		return ErrClosed
	}
	s.mu.Unlock()
	return http.ListenAndServe(addr, s.handler)
}

func (s *Server) Close() error {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.closed = true
	return nil
}

func (s *Server) String() string {
	return fmt.Sprintf("Server{closed: %v}", s.closed)
}
