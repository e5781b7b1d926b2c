// A Go service doing the work of the execution service's list route, for measuring the real
// binary next to a comparable peer: gin with recovery, a request id, a structured request log
// (zap), security headers, bearer RS256 tokens checked against a cached key set, one Nomad call
// per list, and the JSON envelope. Built from Debian's Go packages (see run_peer.sh).
package main

import (
	"crypto/rsa"
	"encoding/base64"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"math/big"
	"net/http"
	"strings"
	"sync"
	"time"

	"github.com/gin-gonic/gin"
	"github.com/golang-jwt/jwt"
	"github.com/google/uuid"
	"go.uber.org/zap"
)

type keySet struct {
	url    string
	client *http.Client
	mu     sync.RWMutex
	keys   map[string]*rsa.PublicKey
}

func (k *keySet) key(kid string) (*rsa.PublicKey, error) {
	k.mu.RLock()
	key, ok := k.keys[kid]
	k.mu.RUnlock()
	if ok {
		return key, nil
	}
	resp, err := k.client.Get(k.url)
	if err != nil {
		return nil, err
	}
	defer resp.Body.Close()
	var doc struct {
		Keys []struct{ Kid, Kty, N, E string } `json:"keys"`
	}
	if err := json.NewDecoder(resp.Body).Decode(&doc); err != nil {
		return nil, err
	}
	k.mu.Lock()
	defer k.mu.Unlock()
	for _, j := range doc.Keys {
		n, err1 := base64.RawURLEncoding.DecodeString(j.N)
		e, err2 := base64.RawURLEncoding.DecodeString(j.E)
		if j.Kty != "RSA" || err1 != nil || err2 != nil {
			continue
		}
		k.keys[j.Kid] = &rsa.PublicKey{N: new(big.Int).SetBytes(n), E: int(new(big.Int).SetBytes(e).Int64())}
	}
	if key, ok := k.keys[kid]; ok {
		return key, nil
	}
	return nil, fmt.Errorf("key with ID %s not found in JWKS", kid)
}

func main() {
	port := flag.Int("port", 8090, "listen port")
	nomad := flag.String("nomad", "http://127.0.0.1:4646", "Nomad address")
	issuer := flag.String("issuer", "", "token issuer")
	audience := flag.String("audience", "trevask-execution", "token audience")
	flag.Parse()

	gin.SetMode(gin.ReleaseMode)
	log, _ := zap.NewProduction()
	client := &http.Client{Timeout: 60 * time.Second, Transport: &http.Transport{MaxIdleConnsPerHost: 128}}
	keys := &keySet{url: *issuer + "/protocol/openid-connect/certs", client: client, keys: map[string]*rsa.PublicKey{}}

	r := gin.New()
	r.Use(gin.Recovery())
	r.Use(func(c *gin.Context) {
		id := c.GetHeader("X-Request-ID")
		if id == "" {
			id = uuid.NewString()
		}
		c.Header("X-Request-ID", id)
		start := time.Now()
		c.Next()
		if c.Request.URL.Path != "/health" {
			log.Info("Request completed", zap.String("request_id", id), zap.String("method", c.Request.Method),
				zap.String("path", c.Request.URL.Path), zap.Int("status", c.Writer.Status()),
				zap.Duration("latency", time.Since(start)), zap.String("remote_addr", c.ClientIP()))
		}
	})
	r.Use(func(c *gin.Context) {
		h := c.Writer.Header()
		h.Set("X-Content-Type-Options", "nosniff")
		h.Set("X-Frame-Options", "DENY")
		h.Set("X-XSS-Protection", "1; mode=block")
		h.Set("Referrer-Policy", "strict-origin-when-cross-origin")
		h.Set("Content-Security-Policy", "default-src 'self'")
		c.Next()
	})
	r.GET("/health", func(c *gin.Context) { c.String(200, "OK") })

	v1 := r.Group("/v1")
	v1.Use(func(c *gin.Context) {
		header := c.GetHeader("Authorization")
		if !strings.HasPrefix(header, "Bearer ") {
			c.AbortWithStatusJSON(401, gin.H{"success": false, "error": "authentication required"})
			return
		}
		claims := jwt.MapClaims{}
		_, err := jwt.ParseWithClaims(header[7:], claims, func(t *jwt.Token) (interface{}, error) {
			if _, ok := t.Method.(*jwt.SigningMethodRSA); !ok {
				return nil, fmt.Errorf("unexpected signing method: %v", t.Header["alg"])
			}
			kid, ok := t.Header["kid"].(string)
			if !ok {
				return nil, errors.New("token missing key ID (kid) in header")
			}
			return keys.key(kid)
		})
		if err != nil || !claims.VerifyIssuer(*issuer, true) || !claims.VerifyAudience(*audience, true) {
			log.Warn("Token validation failed", zap.String("path", c.Request.URL.Path), zap.Error(err))
			c.AbortWithStatusJSON(401, gin.H{"success": false, "error": "invalid token"})
			return
		}
		c.Next()
	})
	v1.GET("/instances", func(c *gin.Context) {
		req, _ := http.NewRequestWithContext(c.Request.Context(), "GET", *nomad+"/v1/jobs?prefix=mcp-trevask-", nil)
		resp, err := client.Do(req)
		if err != nil {
			c.JSON(500, gin.H{"success": false, "error": gin.H{"type": "internal_error", "message": "Failed to list instances"}})
			return
		}
		defer resp.Body.Close()
		var jobs []map[string]interface{}
		if err := json.NewDecoder(resp.Body).Decode(&jobs); err != nil || resp.StatusCode != 200 {
			c.JSON(500, gin.H{"success": false, "error": gin.H{"type": "internal_error", "message": "Failed to list instances"}})
			return
		}
		instances := make([]map[string]interface{}, 0, len(jobs))
		for _, j := range jobs {
			instances = append(instances, map[string]interface{}{"id": j["ID"], "status": j["Status"]})
		}
		c.JSON(200, gin.H{"success": true, "data": instances})
	})
	if err := r.Run(fmt.Sprintf("127.0.0.1:%d", *port)); err != nil {
		log.Fatal("serve", zap.Error(err))
	}
}
