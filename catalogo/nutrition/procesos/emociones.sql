SELECT estadoEmocional AS estado_emocional,
       COUNT(*) AS comidas,
       AVG(calorias) AS calorias_promedio,
       AVG(hambreNivel) AS hambre_promedio,
       AVG(saciedadNivel) AS saciedad_promedio
FROM nutrition
WHERE estadoEmocional IS NOT NULL
GROUP BY estadoEmocional
ORDER BY comidas DESC, estado_emocional;
